# Installs the library, its header, a CMake package (find_package(kordavex)
# gives kordavex::kordavex) and kordavex.pc for pkg-config.
include(CMakePackageConfigHelpers)

set(KDX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kordavex)

install(TARGETS kordavex EXPORT kordavexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kordavexTargets NAMESPACE kordavex:: DESTINATION ${KDX_CMAKE_DIR})

configure_package_config_file(kordavexConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/kordavexConfig.cmake
                              INSTALL_DESTINATION ${KDX_CMAKE_DIR})
# A program built against 1.x keeps working with any later 1.y.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kordavexConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kordavexConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kordavexConfigVersion.cmake
        DESTINATION ${KDX_CMAKE_DIR})

# kordavex.pc names the prefix the files actually land in, which is known
# only at install time: `cmake --install --prefix` and the Debian package
# (/usr, built from a tree configured for /usr/local) differ from the
# configured one.  Everything else is filled in now.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KDX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KDX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(KDX_PC_PREFIX "@KDX_PC_PREFIX@")
configure_file(kordavex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kordavex.pc.install @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KDX_PC_DEST "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(KDX_PC_DEST "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(KDX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(kdx_pc \"\$ENV{DESTDIR}${KDX_PC_DEST}/kordavex.pc\")
  message(STATUS \"Installing: \${kdx_pc}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/kordavex.pc.install\" \"\${kdx_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${kdx_pc}\")
")
