# Cross-compiling for 32-bit Windows (i686) with Debian's mingw-w64.
#
# The posix-thread variant of the compilers is used because the library and
# the tests use std::thread and std::mutex. The C and C++ runtimes are linked
# statically, so travik.exe and the test programs need only Windows' own DLLs.
# Programs are run through Wine when an emulator is wanted (CTest, GoogleTest
# discovery).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KEST_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KEST_MINGW_TRIPLE}-gcc-posix ${KEST_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KEST_MINGW_TRIPLE}-g++-posix ${KEST_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KEST_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_AR ${KEST_MINGW_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${KEST_MINGW_TRIPLE}-ranlib CACHE FILEPATH "ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${KEST_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Static C, C++ and threading runtimes: no libgcc_s, libstdc++ or
# libwinpthread DLL beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine in a 32-bit prefix of their own (CTest and
# GoogleTest discovery use this emulator). The prefix must exist before tests
# run in parallel: tools/windows-test.sh makes it with `wineboot -i`.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KEST_WINE_PROGRAM NAMES wine)
  if(KEST_WINE_PROGRAM)
    if(NOT KEST_WINE_PREFIX)
      set(KEST_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    endif()
    # mscoree/mshtml off: no offer to install Mono or Gecko into the prefix.
    set(CMAKE_CROSSCOMPILING_EMULATOR
        /usr/bin/env WINEARCH=win32 WINEDEBUG=-all WINEPREFIX=${KEST_WINE_PREFIX}
        WINEDLLOVERRIDES=mscoree,mshtml= ${KEST_WINE_PROGRAM})
  endif()
endif()
