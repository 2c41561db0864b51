# Key link throughput: CRC16, Frame, Unframe, AES-CTR, beside memcpy.
add_executable(link_bench "${CMAKE_CURRENT_LIST_DIR}/link.cc")
target_link_libraries(link_bench PRIVATE ostrel::framer ostrel::encryption ostrel::proto benchmark::benchmark fmt::fmt)
