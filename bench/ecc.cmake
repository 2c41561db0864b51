# Key agreement per session (X25519, P-256) beside one RSA-2048 signature, and
# the socket connection's deadline-kept I/O beside raw send/recv.
add_executable(ecc_bench "${CMAKE_CURRENT_LIST_DIR}/ecc.cc")
target_link_libraries(ecc_bench PRIVATE ostrel::ecc ostrel::session OpenSSL::Crypto benchmark::benchmark fmt::fmt)
