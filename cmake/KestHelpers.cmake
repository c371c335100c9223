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

# kest_add_fuzzer(<name> <source>)
# One libFuzzer target, built with the same warnings as the library and the tests.
function(kest_add_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kest_static kest_testsupport)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  kest_set_warnings(${name})
endfunction()

# kest_align_branches(<target>)
# Keeps the target's jumps from crossing or ending on a 32-byte boundary. Intel cores from
# Skylake on, with the microcode that mends their jump erratum, cannot keep such jumps in the
# decoded-instruction cache, and a hot loop then runs up to a tenth slower or faster
# depending only on where the linker places it. The assembler pads with prefixes and no-ops;
# no instruction changes and other x86 processors run the code as before.
function(kest_align_branches target)
  if(MSVC OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^([xX]86_64|AMD64|amd64|i[3-6]86|x86)$")
    return()
  endif()
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag("-Wa,-mbranches-within-32B-boundaries" KEST_HAVE_AS_BRANCH_ALIGN)
  if(KEST_HAVE_AS_BRANCH_ALIGN)
    target_compile_options(${target} PRIVATE "-Wa,-mbranches-within-32B-boundaries")
    return()
  endif()
  check_cxx_compiler_flag("-mbranches-within-32B-boundaries" KEST_HAVE_BRANCH_ALIGN)
  if(KEST_HAVE_BRANCH_ALIGN)
    target_compile_options(${target} PRIVATE "-mbranches-within-32B-boundaries")
  endif()
endfunction()
