# Log-line capture for tests (header only): link ostrel::logcapture and
# include "support/log_capture.h".
add_library(ostrel_logcapture INTERFACE)
add_library(ostrel::logcapture ALIAS ostrel_logcapture)
target_include_directories(ostrel_logcapture INTERFACE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(ostrel_logcapture INTERFACE ostrel::common nlohmann_json::nlohmann_json)
