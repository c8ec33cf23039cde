# Install the libraries, headers, pkg-config file and CMake package config.
include(CMakePackageConfigHelpers)

install(TARGETS zel_io zel_stats EXPORT zel_statsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ interface goes beside zel_stats.h.
install(FILES ${PROJECT_SOURCE_DIR}/include/zel_stats.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
# The prefix is found from the file's own place (pkg-config's ${pcfiledir}),
# so the file stays right for `cmake --install --prefix` and a moved tree.
set(ZEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ZEL_PC_UP "/zel-root/${ZEL_PC_DIR}" "/zel-root")
  string(REGEX REPLACE "/$" "" ZEL_PC_UP "${ZEL_PC_UP}")
  set(ZEL_PC_PREFIX "\${pcfiledir}/${ZEL_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zel_stats.pc.in ${PROJECT_BINARY_DIR}/zel_stats.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel_stats.pc DESTINATION ${ZEL_PC_DIR})
