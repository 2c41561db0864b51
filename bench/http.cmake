# Phone API requests per second over 64 keep-alive connections, beside the
# same HTTP transport answering a fixed 200 without the router.
add_executable(http_bench "${CMAKE_CURRENT_LIST_DIR}/http.cc")
target_link_libraries(http_bench PRIVATE ostrel::controller ostrel::httpserver fmt::fmt Threads::Threads)
