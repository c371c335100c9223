# Shared build helpers.

function(kest_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(KEST_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
      -Wnon-virtual-dtor -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
    if(KEST_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# kest_add_test(<name> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest program per layer; every test case is registered with CTest.
function(kest_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kest_static kest_testsupport GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  kest_set_warnings(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# kest_add_fuzzer(<name> <source> )
function(kest_add_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kest_static kest_testsupport)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
