# Install the libraries, headers, pkg-config file and CMake package config.
include(CMakePackageConfigHelpers)
install(TARGETS zel_io zel_stats EXPORT zel_statsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zel_statsTargets NAMESPACE zel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_stats)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zel_statsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zel_statsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_stats)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zel_statsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zel_statsConfig.cmake
  ${PROJECT_BINARY_DIR}/zel_statsConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zel_stats)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zel_stats.pc.in ${PROJECT_BINARY_DIR}/zel_stats.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel_stats.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
