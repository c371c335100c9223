# The self-extracting stub: built, shipped and embedded.
#
# The stub (app/stub/) is a 32-bit Windows console program that extracts the
# archive behind itself. It is built whenever the mingw-w64 cross compiler is
# there, by the `windows` preset and by the normal Linux build alike, as a project
# of its own (app/stub/standalone) configured with the mingw toolchain, so its
# flags (-Os, unused sections dropped, static runtimes) are its own whatever the
# main build uses. KEST_SFX_STUB is then its path, target kest_sfx_stub builds it,
# it is installed as share/kest/kest_sfx.exe, and
#
#   kest_embed_default_stub(<target>)
#
# makes it the default stub of <target> (RT_RCDATA 3000, through
# kest_embed_resource) and defines KEST_HAVE_DEFAULT_STUB=1 there. Without the
# cross compiler there is no stub: the helper embeds nothing and defines nothing,
# so a program can say that it has no stub (it never falls back to the test stub).
# The installed CMake package offers the same helper for the installed stub
# (cmake/kestStubPackage.cmake).

include(ExternalProject)
include(GNUInstallDirs)

set(KEST_SFX_STUB "")
set(_kest_stub_toolchain "")
if(CMAKE_CROSSCOMPILING AND WIN32 AND CMAKE_TOOLCHAIN_FILE)
  set(_kest_stub_toolchain ${CMAKE_TOOLCHAIN_FILE})
else()
  find_program(KEST_MINGW_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
  find_program(KEST_MINGW_RC NAMES i686-w64-mingw32-windres)
  if(KEST_MINGW_CXX AND KEST_MINGW_RC)
    set(_kest_stub_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchain-mingw-i686.cmake)
  endif()
endif()

if(_kest_stub_toolchain)
  get_filename_component(_kest_stub_toolchain ${_kest_stub_toolchain} ABSOLUTE
    BASE_DIR ${PROJECT_SOURCE_DIR})
  set(_kest_stub_dir ${CMAKE_BINARY_DIR}/sfx-stub)
  set(KEST_SFX_STUB ${_kest_stub_dir}/kest_sfx.exe)
  # The project's own flags only: nothing of this build's (sanitizers, -O2) leaks in.
  ExternalProject_Add(kest_sfx_stub
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/app/stub/standalone
    BINARY_DIR ${_kest_stub_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${_kest_stub_toolchain}
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS=
      -DCMAKE_C_FLAGS_MINSIZEREL=-Os -DCMAKE_CXX_FLAGS_MINSIZEREL=-Os
      -DKEST_WARNINGS_AS_ERRORS=${KEST_WARNINGS_AS_ERRORS}
      -DKEST_VERSION=${PROJECT_VERSION}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${_kest_stub_dir} -j 8
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${KEST_SFX_STUB}
    # The stub's sources are the library's: let its own build decide what changed.
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
  install(FILES ${KEST_SFX_STUB} DESTINATION ${CMAKE_INSTALL_DATADIR}/kest)
  message(STATUS "Self-extracting stub: built with ${_kest_stub_toolchain}")
else()
  message(STATUS "mingw-w64 not found: no self-extracting stub is built, and programs get no "
                 "default stub (install g++-mingw-w64-i686 and binutils-mingw-w64-i686)")
endif()

function(kest_embed_default_stub target)
  if(KEST_SFX_STUB)
    kest_embed_resource(${target} ${KEST_SFX_STUB} 10 3000)
    add_dependencies(${target} kest_sfx_stub)
    target_compile_definitions(${target} PRIVATE KEST_HAVE_DEFAULT_STUB=1)
  endif()
endfunction()

# The helper of the installed package: the same embedding with the installed stub,
# found relative to the package's own folder so that the installed tree can move.
file(RELATIVE_PATH KEST_STUB_FROM_PACKAGE
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/cmake/kest
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/kest/kest_sfx.exe)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestStubPackage.cmake.in
  ${PROJECT_BINARY_DIR}/kestStubPackage.cmake @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestStubPackage.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
