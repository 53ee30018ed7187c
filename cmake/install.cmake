# Installation of the library: `cmake --install <build> --prefix P` lays out
#   P/Bin/tolbry.jar                 the product's Java archive, so that P is an
#                                    installation directory for TbInitJava
#   P/lib/libtbjava.so*              the library and its soname links
#   P/lib/tbjava/tbjava-vm-trial     the library's helper for trial starts of
#                                    the VM, which it finds beside itself
#   P/include/tbjava/tbjava.h        the host interface, <tbjava/tbjava.h>
#   P/include/tbjava/bridge/tbjava.h forwards to it, for hosts that include
#                                    "bridge/tbjava.h"
#   P/include/tbjava/{foundation,util}/*.h
#                                    the foundation offered to hosts; hosts
#                                    compile with -I P/include -I P/include/tbjava
#                                    (the bridge's other headers are internal and
#                                    not installed)
#   P/lib/cmake/tbjava/              CMake package: find_package(tbjava) gives
#                                    the imported target tbjava::tbjava
#   P/lib/pkgconfig/tbjava.pc        the same for pkg-config
#   P/share/java/tolbry-V.jar        the same archive where Debian keeps Java
#   P/share/java/tolbry-V-sources.jar  libraries (V the project's version),
#   P/share/java/tolbry.jar, tolbry-sources.jar  with links without the version
#   P/share/doc/tbjava/api/          the Javadoc of the archive and its test kit
#   P/share/java/tolbry-testing*.jar, tolbry-logging*.jar, P/share/maven-repo/
#                                    the test kit, the logging jar, and a POM
#                                    for each jar (cmake/maven.cmake)
# (lib, include, share and share/doc/tbjava are the GNUInstallDirs ones.) Every installed file finds the
# others relative to its own place, so the tree can be moved as a whole.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TB_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tbjava)
set(TB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tbjava)
set(TB_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

target_include_directories(tbjava PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}> $<INSTALL_INTERFACE:${TB_INSTALL_INCLUDEDIR}>)

install(TARGETS tbjava EXPORT tbjavaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tbjava-vm-trial RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/tbjava)
install_jar(tolbry DESTINATION Bin)
install(FILES bridge/include/tbjava/tbjava.h DESTINATION ${TB_INSTALL_INCLUDEDIR})
# The installed forwarding header finds the public one beside its folder,
# whatever include flags the host uses.
set(TB_FORWARDING_HEADER ${CMAKE_CURRENT_BINARY_DIR}/forwarding/bridge/tbjava.h)
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/bridge/tbjava.h TB_FORWARDING_TEXT)
string(REPLACE "#include \"tbjava/tbjava.h\"" "#include \"../tbjava.h\"" TB_FORWARDING_TEXT
       "${TB_FORWARDING_TEXT}")
file(CONFIGURE OUTPUT ${TB_FORWARDING_HEADER} CONTENT "${TB_FORWARDING_TEXT}" @ONLY)
install(FILES ${TB_FORWARDING_HEADER} DESTINATION ${TB_INSTALL_INCLUDEDIR}/bridge)
install(DIRECTORY foundation util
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
# The test kit, the logging jar and the Maven repository (cmake/maven.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/maven.cmake)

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

# The pkg-config file is written when it is installed, with the prefix it is
# installed to (cmake --install --prefix P included), normalised, so that
# pkg-config prints plain paths; folders given as absolute ones stay as they
# are. It gives no JNI flags: no installed header needs them. A tree moved
# elsewhere is found with pkg-config --define-prefix, which takes the prefix
# from the file's own place.
set(TB_PC_FILE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/tbjava.pc)
install(CODE "
  cmake_path(SET TB_PC_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
  string(REGEX REPLACE \"(.)/$\" \"\\\\1\" TB_PC_PREFIX \"\${TB_PC_PREFIX}\")
  set(TB_PC_LIBDIR \"\\\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
  set(TB_PC_INCLUDEDIR \"\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(TB_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(TB_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  endif()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/tbjava.pc.in\" \"${TB_PC_FILE}\" @ONLY)
")
install(FILES ${TB_PC_FILE} DESTINATION ${TB_INSTALL_PKGCONFIGDIR})
