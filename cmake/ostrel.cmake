# ostrel_module(<name> SOURCES ... [DEPS ...])
# One static library per module folder, exported as ostrel::<name>. Public
# headers are included as "<name>/<header>.h" from src/.
function(ostrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ostrel_${name} STATIC ${M_SOURCES})
  add_library(ostrel::${name} ALIAS ostrel_${name})
  target_include_directories(ostrel_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(ostrel_${name} PUBLIC ${M_DEPS})
endfunction()

# ostrel_test(<name> SOURCES ... [DEPS ...])
# One GoogleTest binary, registered test by test with CTest. Tests find the
# built programs and the source tree through testing::BinaryDir() / SourceDir()
# (tests/support/process.h), so no test object depends on where the tree lies.
include(GoogleTest)
function(ostrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# OSTREL_SANITIZE picks a checked build in its own build folder (scripts/test):
#   address  ASan + UBSan, every UB report fatal
#   thread   TSan
# Both use -O1 and line tables only: the suite runs at a usable speed, the
# reports still name file and line, and the objects compile much faster.
set(OSTREL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE OSTREL_SANITIZE PROPERTY STRINGS "" address thread)
if(OSTREL_SANITIZE STREQUAL "address")
  set(OSTREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  set(OSTREL_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT OSTREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OSTREL_SANITIZE must be empty, address or thread")
endif()
if(OSTREL_SANITIZER_FLAGS)
  foreach(_lang CXX C)
    set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    set(CMAKE_${_lang}_FLAGS_DEBUG "-O0 -g")
  endforeach()
  add_compile_options(${OSTREL_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${OSTREL_SANITIZER_FLAGS})
endif()

# OSTREL_FUZZ builds the libFuzzer targets of tests/fuzz (with
# OSTREL_SANITIZE=address) and a CTest test per target that runs its seed
# corpus once. OSTREL_FUZZ_COVERAGE instruments every object for
# coverage-guided fuzzing (scripts/fuzz); in such a build only the fuzz
# targets link, as nothing else provides the coverage callbacks.
option(OSTREL_FUZZ "Build the libFuzzer targets of tests/fuzz" OFF)
option(OSTREL_FUZZ_COVERAGE "Instrument all code for coverage-guided fuzzing" OFF)
if(OSTREL_FUZZ_COVERAGE)
  add_compile_options(
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:OSTREL_NO_COVERAGE>>>:-fsanitize-coverage=trace-pc,trace-cmp>")
endif()
