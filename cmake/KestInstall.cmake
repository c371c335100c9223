# Installed headers and the CMake package, so that another program can say
#   find_package(kest REQUIRED)
#   target_link_libraries(app PRIVATE kest::kest)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(TARGET kest)
  install(TARGETS kest EXPORT kestTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest)
  foreach(layer platform compress media archive packager sfx)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kest/${layer}
      FILES_MATCHING PATTERN "*.h"
      PATTERN "posix" EXCLUDE PATTERN "win32" EXCLUDE)
  endforeach()
  install(EXPORT kestTargets NAMESPACE kest:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kestConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kestConfig.cmake ${PROJECT_BINARY_DIR}/kestConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kest)
endif()
if(TARGET travik)
  install(TARGETS travik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
