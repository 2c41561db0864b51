# GoogleMock doubles of the service interfaces and of the server key service
# (header only): link ostrel::mocks and include "support/mocks.h".
add_library(ostrel_mocks INTERFACE)
add_library(ostrel::mocks ALIAS ostrel_mocks)
target_include_directories(ostrel_mocks INTERFACE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(ostrel_mocks INTERFACE ostrel::service ostrel::cert GTest::gmock)
