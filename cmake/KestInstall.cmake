# What `cmake --install` puts in place, so that another program can say
#   find_package(kest REQUIRED)                  or   pkg-config --cflags --libs kest
#   target_link_libraries(app PRIVATE kest::kest)
# and include <kest/archive/CKestArchive.h>.
#
#   bin/travik, bin/kest               the two programs (travik.exe, kest.exe on Windows),
#                                      each with the library linked in
#   lib/libkest.so*                    the library (Linux), for other programs
#   lib/libtravik.dll.a                Windows: the import library of the classes that
#                                      travik.exe exports (the library lives in travik.exe)
#   include/kest/<layer>/*.h           the public headers (cmake/public-headers.txt),
#                                      each including the others as <kest/...>;
#                                      pkg-config names include/ only, the CMake
#                                      package also include/kest/ for programs
#                                      written with the short "archive/..." form
#   lib/cmake/kest/, lib/pkgconfig/kest.pc
#   share/man/man1/kest.1, travik.1
#   share/bash-completion/completions/kest
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_kest_include_dirs
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kest>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

set(_kest_export_targets)
if(TARGET kest)
  target_include_directories(kest PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  list(APPEND _kest_export_targets kest)
endif()
if(WIN32 AND TARGET travik)
  # travik.exe exports the library's classes; its import library is what a Windows
  # module links (through kest::kest, or kest::travik).
  set_target_properties(travik PROPERTIES ENABLE_EXPORTS ON)
  target_include_directories(travik INTERFACE ${_kest_include_dirs})
  target_compile_definitions(travik INTERFACE $<INSTALL_INTERFACE:KEST_IMPORT>)
  target_compile_features(travik INTERFACE cxx_std_20)
  list(APPEND _kest_export_targets travik)
endif()

if(_kest_export_targets)
  install(TARGETS ${_kest_export_targets} EXPORT kestTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Only the public headers, each under its layer's folder; the rest is internal.
  # The installed copies are made in the build tree with their includes of each
  # other rewritten to <kest/...> (cmake/KestRewriteIncludes.cmake).
  set(_kest_header_list ${PROJECT_SOURCE_DIR}/cmake/public-headers.txt)
  file(STRINGS ${_kest_header_list} _kest_public_headers REGEX "^[^#]")
  # A change of the list reconfigures, so the installed copies follow it.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_kest_header_list})
  set(_kest_header_copies)
  foreach(_header ${_kest_public_headers})
    get_filename_component(_layer ${_header} DIRECTORY)
    set(_copy ${PROJECT_BINARY_DIR}/installed-include/kest/${_header})
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${_header} -DOUT=${_copy}
        -DLIST=${_kest_header_list} -P ${PROJECT_SOURCE_DIR}/cmake/KestRewriteIncludes.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${_header} ${_kest_header_list}
        ${PROJECT_SOURCE_DIR}/cmake/KestRewriteIncludes.cmake
      COMMENT "Installed form of ${_header}" VERBATIM)
    list(APPEND _kest_header_copies ${_copy})
    install(FILES ${_copy} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest/${_layer})
  endforeach()
  add_custom_target(kest_installed_headers ALL DEPENDS ${_kest_header_copies})
  install(EXPORT kestTargets NAMESPACE kest:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kestConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestConfig.cmake ${PROJECT_BINARY_DIR}/kestConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)

  # pkg-config: the prefix is found from the file's own place, so the tree can be
  # installed anywhere (cmake --install --prefix).
  file(RELATIVE_PATH KEST_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KEST_PC_TO_PREFIX "${KEST_PC_TO_PREFIX}")
  # The headers need C++20 (std::span and the like): the flag travels with them, so
  # `c++ x.cpp $(pkg-config --cflags --libs kest)` builds with nothing more.
  if(WIN32)
    set(KEST_PC_LIBS "-L\${libdir} -ltravik")
    set(KEST_PC_CFLAGS "-std=c++20 -DKEST_IMPORT")
  else()
    set(KEST_PC_LIBS "-L\${libdir} -lkest")
    set(KEST_PC_CFLAGS "-std=c++20")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kest.pc.in ${PROJECT_BINARY_DIR}/kest.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kest.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

if(TARGET travik AND NOT WIN32)
  install(TARGETS travik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET kest_cli)
  install(TARGETS kest_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/kest.1 ${PROJECT_SOURCE_DIR}/docs/man/travik.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash finds it by the command's name when kest is first completed.
install(FILES ${PROJECT_SOURCE_DIR}/app/kest/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kest)
