# cmake --install: both libraries, the headers, a pkg-config file per library and a CMake package
# (find_package(kvrrt) gives kvrrt::kvrrt, the release library, and kvrrt::kvrrtd, the debug one).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The .pc files find the prefix from their own place, so the installed tree can be moved.
file(RELATIVE_PATH pc_rel "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" pc_rel "${pc_rel}")

set(VORN_INSTALL_TARGETS)
foreach(variant IN LISTS VORN_VARIANTS)
  if(variant STREQUAL "debug")
    set_target_properties(kvrrt_${variant} PROPERTIES EXPORT_NAME kvrrtd)
    set(pc_name kvrrtd)
    set(pc_lib kvrrt_4_1_gcc4_x86_linux64d)
    set(pc_debug 1)
  else()
    set_target_properties(kvrrt_${variant} PROPERTIES EXPORT_NAME kvrrt)
    set(pc_name kvrrt)
    set(pc_lib kvrrt_4_1_gcc4_x86_linux64)
    set(pc_debug 0)
  endif()
  list(APPEND VORN_INSTALL_TARGETS kvrrt_${variant})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/kvrrt.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(TARGETS ${VORN_INSTALL_TARGETS} EXPORT kvrrtTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(EXPORT kvrrtTargets NAMESPACE kvrrt:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvrrt)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/kvrrtConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kvrrtConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvrrt)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvrrtConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvrrtConfig.cmake ${PROJECT_BINARY_DIR}/kvrrtConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kvrrt)
