# What `cmake --install` puts under the prefix, in two components:
#   program  bin/karuvis, its man page and bash completion (also the .deb)
#   library  libmoravex, its headers in include/moravex/, moravex.pc, the
#            CMake package moravex::moravex and the examples
include(CMakePackageConfigHelpers)

set(MORAVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/moravex)

install(TARGETS karuvis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES doc/karuvis.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES doc/karuvis.bash-completion RENAME karuvis
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT program)
# A shared libmoravex is found beside the program's own prefix.
if(BUILD_SHARED_LIBS)
  set_target_properties(karuvis PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS moravex LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT program
          NAMELINK_SKIP)
endif()

install(TARGETS moravex EXPORT moravexTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(FILES ${MORAVEX_HEADER_COPIES} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/moravex
        COMPONENT library)
install(EXPORT moravexTargets NAMESPACE moravex:: DESTINATION ${MORAVEX_CMAKE_DIR}
        COMPONENT library)
configure_package_config_file(cmake/moravexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/moravexConfig.cmake INSTALL_DESTINATION ${MORAVEX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/moravexConfigVersion.cmake
  VERSION ${MORAVEX_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/moravexConfig.cmake ${CMAKE_BINARY_DIR}/moravexConfigVersion.cmake
        DESTINATION ${MORAVEX_CMAKE_DIR} COMPONENT library)

# moravex.pc finds the prefix from its own place, so the files may be
# installed under any prefix (cmake --install --prefix) and moved.
file(RELATIVE_PATH MORAVEX_PC_TO_PREFIX
  /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
# A static libmoravex needs its codecs' libraries on every link line, not only
# with --static, so that a plain `pkg-config --libs moravex` links.
if(BUILD_SHARED_LIBS)
  set(MORAVEX_PC_LIBS_STATIC "")
else()
  set(MORAVEX_PC_LIBS_STATIC "-ldeflate -ljpeg -lz -lm")
endif()
configure_file(cmake/moravex.pc.in ${CMAKE_BINARY_DIR}/moravex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/moravex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT library)

install(FILES examples/CMakeLists.txt examples/README.md examples/tiff2pnm.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT library)

# cpack -G DEB: the program as a Debian package (the library is for builders
# and stays out of it).
set(CPACK_PACKAGE_NAME karuvis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for old and odd TIFF files (fax, palette, FM Towns)")
set(CPACK_PACKAGE_CONTACT "KARUVIS developers <karuvis@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME karuvis)
set(CPACK_DEBIAN_PROGRAM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
  "KARUVIS prints a report on a TIFF file's structure, or shows the image on an\nemulated 16-colour 640 x 480 VGA screen: in a window, in a terminal (sixel)\nor as a PNG or TIFF file.")
include(CPack)
