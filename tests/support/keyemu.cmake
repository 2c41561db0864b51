# The key emulator: a key's side of the key link over real sockets, written
# apart from the daemon's link code (only the schema is shared).
add_library(ostrel_keyemu STATIC "${CMAKE_CURRENT_LIST_DIR}/key_emulator.cc")
add_library(ostrel::keyemu ALIAS ostrel_keyemu)
target_include_directories(ostrel_keyemu PUBLIC "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(ostrel_keyemu PUBLIC ostrel::pb ostrel::common OpenSSL::SSL OpenSSL::Crypto)
