# Install rules: both modules (the described one and the extended one), the platform library, the public headers, the
# host library and bmpread, with a pkg-config file and a CMake package
# configuration for host projects.
include(CMakePackageConfigHelpers)

set(TWDL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/twdl_bmp)
set(TWDL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The modules are loaded by path, never linked: they go into a folder of
# their own, not the public library folder, where the host library looks for
# them (inside the platform library's directory).
set(TWDL_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${TWDL_MODULE_FOLDER})

# Installed programs find the platform library (and from it the modules)
# relative to themselves, and the modules find it from their folder.
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(bmpread PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
set_target_properties(twdl_bmp twdl_bmpx PROPERTIES INSTALL_RPATH "$ORIGIN/..")

set_target_properties(twdl_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(twdl_bmp PROPERTIES EXPORT_NAME bmp)
set_target_properties(twdl_bmpx PROPERTIES EXPORT_NAME bmpx)
set_target_properties(twdl_host PROPERTIES EXPORT_NAME host)
install(TARGETS twdl_platform twdl_host EXPORT twdl_bmp_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS twdl_bmp twdl_bmpx EXPORT twdl_bmp_targets
  LIBRARY DESTINATION ${TWDL_MODULE_INSTALL_DIR})
install(TARGETS bmpread RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/host/bmpread.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/host/bmpread/bmpread.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME bmpread)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/twdl_bmp.h
  ${PROJECT_SOURCE_DIR}/include/twdl_bmp_format.h
  ${PROJECT_SOURCE_DIR}/include/twdl_platform.h
  ${PROJECT_SOURCE_DIR}/host/include/twdl_host.h
  ${PROJECT_SOURCE_DIR}/host/include/twdl_row_convert.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT twdl_bmp_targets NAMESPACE twdl:: FILE twdl_bmp_targets.cmake
  DESTINATION ${TWDL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/twdl_bmpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/twdl_bmpConfig.cmake
  INSTALL_DESTINATION ${TWDL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/twdl_bmpConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/twdl_bmpConfig.cmake
  ${PROJECT_BINARY_DIR}/twdl_bmpConfigVersion.cmake
  DESTINATION ${TWDL_CMAKE_DIR})

# The pkg-config files find the prefix relative to themselves, so the tree
# can be installed anywhere (cmake --install --prefix).
file(RELATIVE_PATH TWDL_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${TWDL_PKGCONFIG_DIR}
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TWDL_PC_TO_PREFIX "${TWDL_PC_TO_PREFIX}")
# A run path lets a program find the platform library outside the loader's
# own directories; a libdir the loader searches anyway (/usr) needs none.
set(TWDL_PC_RPATH "-Wl,-rpath,\${libdir} ")
if("${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(TWDL_PC_RPATH "")
endif()
set(CMAKE_DL_LIBS_FLAG "")
if(CMAKE_DL_LIBS)
  set(CMAKE_DL_LIBS_FLAG "-l${CMAKE_DL_LIBS}")
endif()
# twdl_bmp and twdl_bmpx differ in the module they name.
foreach(pc twdl_bmp twdl_bmpx twdl_host)
  set(TWDL_PC_NAME ${pc})
  set(template ${pc})
  if(pc STREQUAL "twdl_bmpx")
    set(template twdl_bmp)
    set(TWDL_PC_DESCRIPTION "extended BMP reader module (larger and OS/2 2.x headers, 16- and 32-bit pixels)")
  else()
    set(TWDL_PC_DESCRIPTION "BMP reader module")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${template}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${TWDL_PKGCONFIG_DIR})
endforeach()
