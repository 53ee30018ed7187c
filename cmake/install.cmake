# Installation of the library: `cmake --install <build> --prefix P` lays out
#   P/Bin/tolbry.jar                 the product's Java archive, so that P is an
#                                    installation directory for TbInitJava
#   P/lib/libtbjava.so*              the library and its soname links
#   P/include/tbjava/{bridge,foundation,util}/*.h
#                                    the exported interface; hosts compile with
#                                    -I P/include/tbjava (and, for the bridge
#                                    headers that include <jni.h>, a JDK's)
#   P/lib/cmake/tbjava/              CMake package: find_package(tbjava) gives
#                                    the imported target tbjava::tbjava
#   P/lib/pkgconfig/tbjava.pc        the same for pkg-config
#   P/share/java/tolbry-V.jar        the same archive where Debian keeps Java
#   P/share/java/tolbry-V-sources.jar  libraries (V the project's version),
#   P/share/java/tolbry.jar, tolbry-sources.jar  with links without the version
#   P/share/doc/tbjava/api/          the Javadoc of the archive
# (lib, include, share and share/doc/tbjava are the GNUInstallDirs ones.) Every installed file finds the
# others relative to its own place, so the tree can be moved as a whole.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tbjava)
set(TB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tbjava)
set(TB_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

target_include_directories(tbjava PUBLIC $<INSTALL_INTERFACE:${TB_INSTALL_INCLUDEDIR}>)

install(TARGETS tbjava EXPORT tbjavaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install_jar(tolbry DESTINATION Bin)
install(DIRECTORY bridge foundation util
        DESTINATION ${TB_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# The archive and its sources for Java developers, under versioned names with
# relative links to them, as Debian lays out its Java libraries.
set(TB_INSTALL_JAVADIR ${CMAKE_INSTALL_DATAROOTDIR}/java)
set(TB_VERSIONED_JAR tolbry-${PROJECT_VERSION}.jar)
set(TB_VERSIONED_SOURCES_JAR tolbry-${PROJECT_VERSION}-sources.jar)
set(TB_JAR_LINKS_DIR ${CMAKE_CURRENT_BINARY_DIR}/java-links)
file(MAKE_DIRECTORY ${TB_JAR_LINKS_DIR})
file(CREATE_LINK ${TB_VERSIONED_JAR} ${TB_JAR_LINKS_DIR}/tolbry.jar SYMBOLIC)
file(CREATE_LINK ${TB_VERSIONED_SOURCES_JAR} ${TB_JAR_LINKS_DIR}/tolbry-sources.jar SYMBOLIC)
install(FILES ${TB_TOLBRY_JAR} DESTINATION ${TB_INSTALL_JAVADIR} RENAME ${TB_VERSIONED_JAR})
install(FILES ${TB_TOLBRY_SOURCES_JAR} DESTINATION ${TB_INSTALL_JAVADIR}
        RENAME ${TB_VERSIONED_SOURCES_JAR})
install(FILES ${TB_JAR_LINKS_DIR}/tolbry.jar ${TB_JAR_LINKS_DIR}/tolbry-sources.jar
        DESTINATION ${TB_INSTALL_JAVADIR})
install(DIRECTORY ${TB_JAVADOC_DIR}/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/api)

install(EXPORT tbjavaTargets NAMESPACE tbjava:: DESTINATION ${TB_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/tbjavaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tbjavaConfig.cmake
  INSTALL_DESTINATION ${TB_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/tbjavaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
          ${CMAKE_CURRENT_BINARY_DIR}/tbjavaConfig.cmake
          ${CMAKE_CURRENT_BINARY_DIR}/tbjavaConfigVersion.cmake
        DESTINATION ${TB_INSTALL_CMAKEDIR})

# The pkg-config file names no path of the machine that built the library:
# its prefix is taken relative to the .pc file itself (the install folders are
# relative ones), and it gives no JNI flags. The host's header needs none;
# the bridge headers that include <jni.h> need the JNI headers of a JDK where
# the host is built, which pkg-config cannot find (the .pc file says so).
file(RELATIVE_PATH TB_PC_PREFIX "/${TB_INSTALL_PKGCONFIGDIR}" "/")
string(REGEX REPLACE "/$" "" TB_PC_PREFIX "\${pcfiledir}/${TB_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tbjava.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tbjava.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tbjava.pc DESTINATION ${TB_INSTALL_PKGCONFIGDIR})
