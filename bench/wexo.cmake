add_executable(wexo_bench "${CMAKE_CURRENT_LIST_DIR}/wexo.cc")
target_link_libraries(wexo_bench PRIVATE ostrel::wexo CURL::libcurl fmt::fmt Threads::Threads)
