# libFuzzer target for the key link (Unframe, envelope, protobuf parse).
# Configure with -DOSTREL_FUZZ=ON; needs clang's libFuzzer runtime. The code
# is built by g++ (clang 14 cannot compile libstdc++ 12's <expected>), so the
# coverage feedback comes from link_fuzz_coverage.cc, and the runtime's own
# trace-pc entry is renamed away in a private copy.
find_program(OSTREL_CLANGXX NAMES clang++ clang++-14)
if(NOT OSTREL_CLANGXX)
  message(WARNING "OSTREL_FUZZ: clang++ not found, link_fuzz not built")
  return()
endif()
execute_process(COMMAND "${OSTREL_CLANGXX}" -print-runtime-dir
                OUTPUT_VARIABLE _rt_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_rt_fuzzer "${_rt_dir}/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
if(NOT EXISTS "${_rt_fuzzer}")
  message(WARNING "OSTREL_FUZZ: ${_rt_fuzzer} missing, link_fuzz not built")
  return()
endif()
set(_fuzzer_copy "${CMAKE_CURRENT_BINARY_DIR}/libfuzzer_gxx.a")
add_custom_command(
  OUTPUT "${_fuzzer_copy}"
  COMMAND "${CMAKE_OBJCOPY}" --redefine-sym __sanitizer_cov_trace_pc=__libfuzzer_unused_trace_pc
          "${_rt_fuzzer}" "${_fuzzer_copy}"
  DEPENDS "${_rt_fuzzer}"
  VERBATIM)
add_custom_target(link_fuzz_runtime DEPENDS "${_fuzzer_copy}")

set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_library(link_fuzz_coverage OBJECT link_fuzz_coverage.cc)
target_compile_options(link_fuzz_coverage PRIVATE -O2)

set(_pb_generated "${CMAKE_BINARY_DIR}/src/pb/generated")
add_executable(link_fuzz
  link_fuzz.cc
  "${CMAKE_SOURCE_DIR}/src/framer/crc16.cc"
  "${CMAKE_SOURCE_DIR}/src/framer/hdlc.cc"
  "${CMAKE_SOURCE_DIR}/src/proto/secure.cc"
  "${CMAKE_SOURCE_DIR}/src/encryption/aes.cc"
  "${CMAKE_SOURCE_DIR}/src/pb/codec.cc"
  "${CMAKE_SOURCE_DIR}/src/pb/encoding.cc"
  "${_pb_generated}/pb/vorn.pb.cc"
  $<TARGET_OBJECTS:link_fuzz_coverage>)
set_source_files_properties("${_pb_generated}/pb/vorn.pb.cc" PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
add_dependencies(link_fuzz ostrel_pb link_fuzz_runtime)
target_include_directories(link_fuzz PRIVATE "${CMAKE_SOURCE_DIR}/src" "${_pb_generated}")
target_compile_options(link_fuzz PRIVATE -O1 -g ${_san} -fsanitize-coverage=trace-pc,trace-cmp)
target_link_options(link_fuzz PRIVATE ${_san})
target_link_libraries(link_fuzz PRIVATE "${_fuzzer_copy}" ostrel::common protobuf::libprotobuf OpenSSL::Crypto
                      fmt::fmt Threads::Threads)
