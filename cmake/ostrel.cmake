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
