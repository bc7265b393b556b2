# `cmake --install` layout: the configured library variants, the headers, one pkg-config file and
# one imported target per variant, a CMake package (find_package(kvrrt CONFIG)), the pages of
# docs/ in share/doc/kvrrt and the example programs' sources in share/doc/kvrrt/examples.
#   release: libkvrrt_4_1_gcc4_x86_linux64.so,  kvrrt.pc,       kvrrt::kvrrt
#   debug:   libkvrrt_4_1_gcc4_x86_linux64d.so, kvrrt-debug.pc, kvrrt::kvrrt_debug
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvrrt)
set(VORN_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The whole include/vorn tree: public headers may include the internal ones under private/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
file(GLOB VORN_TOP_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
if(VORN_TOP_HEADERS)
  install(FILES ${VORN_TOP_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The .pc files name the prefix given at install time (`cmake --install --prefix` included); each
# is configured from its template when installing, just before it is copied.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VORN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VORN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VORN_PC_PREFIX "@CMAKE_INSTALL_PREFIX@") # left for the install-time pass
# Only for static linking, which the shared-only package does not offer; listed for completeness.
set(VORN_PC_LIBS_PRIVATE "-lcurl -lcrypto -lz")
foreach(lib IN LISTS CRYPTOPP_LIBRARIES)
  string(APPEND VORN_PC_LIBS_PRIVATE " -l${lib}")
endforeach()

foreach(variant IN LISTS VORN_VARIANTS)
  set(lib kvrrt_${variant})
  if(variant STREQUAL "debug")
    set(VORN_PC_NAME kvrrt-debug)
    set(VORN_PC_DESCRIPTION "real-time market-data feed client library (debug build)")
    set(VORN_PC_DEBUG 1)
    set_target_properties(${lib} PROPERTIES EXPORT_NAME kvrrt_debug)
  else()
    set(VORN_PC_NAME kvrrt)
    set(VORN_PC_DESCRIPTION "real-time market-data feed client library")
    set(VORN_PC_DEBUG 0)
    set_target_properties(${lib} PROPERTIES EXPORT_NAME kvrrt)
  endif()
  get_target_property(VORN_PC_LIBNAME ${lib} OUTPUT_NAME)
  install(TARGETS ${lib} EXPORT kvrrtTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(pc ${PROJECT_BINARY_DIR}/pkgconfig/${VORN_PC_NAME}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/kvrrt.pc.in ${pc}.in @ONLY)
  install(CODE "configure_file(\"${pc}.in\" \"${pc}\" @ONLY)")
  install(FILES ${pc} DESTINATION ${VORN_INSTALL_PKGCONFIGDIR})
endforeach()

install(EXPORT kvrrtTargets NAMESPACE kvrrt:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/kvrrtConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kvrrtConfig.cmake
                              INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR})
# Any request of the same major version at or below this one is satisfied (find_package(kvrrt 4)
# and find_package(kvrrt 4.1) alike). The library file names carry major and minor version, so a
# program built against this package keeps loading this library until it is built again.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvrrtConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvrrtConfig.cmake ${PROJECT_BINARY_DIR}/kvrrtConfigVersion.cmake
        DESTINATION ${VORN_INSTALL_CMAKEDIR})

# The reference pages (every configuration key, the Level 2 market file) beside the package.
file(GLOB VORN_DOC_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${VORN_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvrrt)

# The example programs' sources beside them, to read and to build against the installed package
# (README.md, "Installing").
file(GLOB VORN_EXAMPLE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.cpp)
install(FILES ${VORN_EXAMPLE_SOURCES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvrrt/examples)
