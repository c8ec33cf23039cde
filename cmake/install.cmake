# Install the libraries, headers, pkg-config file and CMake package config.
include(CMakePackageConfigHelpers)

# Hidden visibility keeps the library's own functions private; the version
# script also keeps out what the standard library's headers force to default
# visibility (static data of inline templates).
set(ZEL_STATS_MAP ${PROJECT_SOURCE_DIR}/cmake/zel_stats.map)
target_link_options(zel_stats PRIVATE -Wl,--version-script=${ZEL_STATS_MAP})
set_property(TARGET zel_stats APPEND PROPERTY LINK_DEPENDS ${ZEL_STATS_MAP})

# PUBLIC_HEADER entries are relative to the directory that defines the
# target, but the rules below install them from here: make them absolute.
foreach(target zel_io zel_stats)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(headers ${target} PUBLIC_HEADER)
  set(absolute)
  foreach(h ${headers})
    if(NOT IS_ABSOLUTE "${h}")
      set(h ${dir}/${h})
    endif()
    list(APPEND absolute ${h})
  endforeach()
  set_target_properties(${target} PROPERTIES PUBLIC_HEADER "${absolute}")
endforeach()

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
