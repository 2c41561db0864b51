# An in-process key server (listener + one session per connection) and its
# throw-away PKI, for end-to-end tests of the key link with the key emulator.
add_library(ostrel_keyserver STATIC "${CMAKE_CURRENT_LIST_DIR}/key_server.cc")
add_library(ostrel::keyserver ALIAS ostrel_keyserver)
target_include_directories(ostrel_keyserver PUBLIC "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(ostrel_keyserver PUBLIC ostrel::session ostrel::keyemu ostrel::testsupport GTest::gtest)
