# What Java developers get beside tolbry.jar, included by install.cmake:
#   P/share/java/tolbry-testing-V.jar, -sources.jar   the test kit and its sources
#   P/share/java/tolbry-logging-V.jar                 the System.Logger provider's
#                                                     declaration
#   (each with a link without the version, as for tolbry.jar)
#   P/share/maven-repo/com/ardenwick/A/V/A-V.pom      a POM for each jar A
#   P/share/maven-repo/com/ardenwick/A/V/A-V.jar      (and -sources.jar) relative
#                                                     links to share/java
# The maven-repo folder has the layout of a Maven repository, as Debian's
# /usr/share/maven-repo: a build points Maven (or Gradle) at it, together with
# Debian's, and finds com.ardenwick:tolbry:V offline.

set(TB_MAVEN_GROUP com.ardenwick)
set(TB_MAVEN_GROUP_DIR com/ardenwick)
set(TB_INSTALL_MAVENDIR ${CMAKE_INSTALL_DATAROOTDIR}/maven-repo)

# The JUnit that the kit's POM names: the version in Debian's repository, else
# the one the kit is tested with.
set(TB_JUNIT_MAVEN_VERSION 4.13.2)
file(GLOB TB_DEBIAN_JUNIT_POMS /usr/share/maven-repo/junit/junit/4.*.*/junit-4.*.*.pom)
if(TB_DEBIAN_JUNIT_POMS)
  list(SORT TB_DEBIAN_JUNIT_POMS COMPARE NATURAL ORDER DESCENDING)
  list(GET TB_DEBIAN_JUNIT_POMS 0 TB_DEBIAN_JUNIT_POM)
  get_filename_component(TB_JUNIT_MAVEN_VERSION "${TB_DEBIAN_JUNIT_POM}" DIRECTORY)
  get_filename_component(TB_JUNIT_MAVEN_VERSION "${TB_JUNIT_MAVEN_VERSION}" NAME)
endif()

set(TB_MAVEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/maven)
# tb_maven_artifact(ARTIFACT JAR SOURCES_JAR NAME DESCRIPTION DEPENDENCIES...):
# installs JAR as share/java/ARTIFACT-V.jar with its link, and the POM and links
# of the repository. SOURCES_JAR may be "". Each dependency is
# "group:artifact:version[:scope]".
function(tb_maven_artifact artifact jar sources_jar name description)
  set(TB_POM_ARTIFACT ${artifact})
  set(TB_POM_NAME ${name})
  set(TB_POM_DESCRIPTION ${description})
  set(TB_POM_DEPENDENCIES "")
  if(ARGN)
    string(APPEND TB_POM_DEPENDENCIES "  <dependencies>\n")
    foreach(dependency IN LISTS ARGN)
      string(REPLACE ":" ";" parts "${dependency}")
      list(GET parts 0 group)
      list(GET parts 1 id)
      list(GET parts 2 version)
      string(APPEND TB_POM_DEPENDENCIES "    <dependency>\n"
             "      <groupId>${group}</groupId>\n"
             "      <artifactId>${id}</artifactId>\n"
             "      <version>${version}</version>\n")
      list(LENGTH parts count)
      if(count GREATER 3)
        list(GET parts 3 scope)
        string(APPEND TB_POM_DEPENDENCIES "      <scope>${scope}</scope>\n")
      endif()
      string(APPEND TB_POM_DEPENDENCIES "    </dependency>\n")
    endforeach()
    string(APPEND TB_POM_DEPENDENCIES "  </dependencies>\n")
  endif()
  set(versioned ${artifact}-${PROJECT_VERSION})
  set(pom ${TB_MAVEN_DIR}/${versioned}.pom)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pom.xml.in ${pom} @ONLY)

  set(links ${TB_MAVEN_DIR}/links/${artifact})
  file(MAKE_DIRECTORY ${links})
  # share/java/ARTIFACT.jar -> ARTIFACT-V.jar
  file(CREATE_LINK ${versioned}.jar ${links}/${artifact}.jar SYMBOLIC)
  # share/maven-repo/GROUP/ARTIFACT/V/ARTIFACT-V.jar -> share/java/ARTIFACT-V.jar
  set(up ../../../../../java)
  file(CREATE_LINK ${up}/${versioned}.jar ${links}/repo-${versioned}.jar SYMBOLIC)
  set(repo ${TB_INSTALL_MAVENDIR}/${TB_MAVEN_GROUP_DIR}/${artifact}/${PROJECT_VERSION})
  install(FILES ${jar} DESTINATION ${TB_INSTALL_JAVADIR} RENAME ${versioned}.jar)
  install(FILES ${links}/${artifact}.jar DESTINATION ${TB_INSTALL_JAVADIR})
  install(FILES ${pom} DESTINATION ${repo})
  install(FILES ${links}/repo-${versioned}.jar DESTINATION ${repo} RENAME ${versioned}.jar)
  if(sources_jar)
    file(CREATE_LINK ${versioned}-sources.jar ${links}/${artifact}-sources.jar SYMBOLIC)
    file(CREATE_LINK ${up}/${versioned}-sources.jar ${links}/repo-${versioned}-sources.jar
         SYMBOLIC)
    install(FILES ${sources_jar} DESTINATION ${TB_INSTALL_JAVADIR}
            RENAME ${versioned}-sources.jar)
    install(FILES ${links}/${artifact}-sources.jar DESTINATION ${TB_INSTALL_JAVADIR})
    install(FILES ${links}/repo-${versioned}-sources.jar DESTINATION ${repo}
            RENAME ${versioned}-sources.jar)
  endif()
endfunction()

# tolbry.jar and its sources are in share/java already (install.cmake); the
# repository gets their POM and links.
set(TB_POM_ARTIFACT tolbry)
set(TB_POM_NAME "tolbry")
set(TB_POM_DESCRIPTION "The Java API of the tbjava host library, for services")
set(TB_POM_DEPENDENCIES "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pom.xml.in ${TB_MAVEN_DIR}/tolbry-${PROJECT_VERSION}.pom @ONLY)
set(TB_TOLBRY_REPO ${TB_INSTALL_MAVENDIR}/${TB_MAVEN_GROUP_DIR}/tolbry/${PROJECT_VERSION})
file(MAKE_DIRECTORY ${TB_MAVEN_DIR}/links/tolbry)
file(CREATE_LINK ../../../../../java/tolbry-${PROJECT_VERSION}.jar
     ${TB_MAVEN_DIR}/links/tolbry/repo-tolbry.jar SYMBOLIC)
file(CREATE_LINK ../../../../../java/tolbry-${PROJECT_VERSION}-sources.jar
     ${TB_MAVEN_DIR}/links/tolbry/repo-tolbry-sources.jar SYMBOLIC)
install(FILES ${TB_MAVEN_DIR}/tolbry-${PROJECT_VERSION}.pom DESTINATION ${TB_TOLBRY_REPO})
install(FILES ${TB_MAVEN_DIR}/links/tolbry/repo-tolbry.jar DESTINATION ${TB_TOLBRY_REPO}
        RENAME tolbry-${PROJECT_VERSION}.jar)
install(FILES ${TB_MAVEN_DIR}/links/tolbry/repo-tolbry-sources.jar DESTINATION ${TB_TOLBRY_REPO}
        RENAME tolbry-${PROJECT_VERSION}-sources.jar)

tb_maven_artifact(tolbry-testing ${TB_TESTING_JAR} ${TB_TESTING_SOURCES_JAR}
  "tolbry-testing" "The unit-test kit for services of the tbjava host library"
  ${TB_MAVEN_GROUP}:tolbry:${PROJECT_VERSION}
  junit:junit:${TB_JUNIT_MAVEN_VERSION})
tb_maven_artifact(tolbry-logging ${TB_LOGGING_JAR} ""
  "tolbry-logging" "Declares the tbjava host library's System.Logger provider"
  ${TB_MAVEN_GROUP}:tolbry:${PROJECT_VERSION}:runtime)
