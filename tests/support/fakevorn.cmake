# Fake vorn platform (cpp-httplib on 127.0.0.1) for every backend test.
add_library(ostrel_fakevorn STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_vorn.cc")
add_library(ostrel::fakevorn ALIAS ostrel_fakevorn)
target_include_directories(ostrel_fakevorn PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(ostrel_fakevorn PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
