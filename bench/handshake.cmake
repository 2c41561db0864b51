# Handshake load against the ostrel-vornd binary: certificate and token
# handshakes per second, latency, daemon CPU per handshake beside one
# RSA-2048 signature, and resident memory per idle session.
add_executable(handshake_bench "${CMAKE_CURRENT_LIST_DIR}/handshake.cc")
target_link_libraries(handshake_bench PRIVATE ostrel::keyemu ostrel::testsupport benchmark::benchmark fmt::fmt)
add_dependencies(handshake_bench ostrel-vornd)
add_executable(handshake_standin "${CMAKE_CURRENT_LIST_DIR}/handshake_standin.cc")
target_link_libraries(handshake_standin PRIVATE ostrel::session ostrel::cert)
set_target_properties(handshake_standin PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
add_dependencies(handshake_bench handshake_standin)
