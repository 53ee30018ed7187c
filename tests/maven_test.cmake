# Builds a small service project with Maven, offline, against the installed
# repository share/maven-repo and Debian's /usr/share/maven-repo (for Maven's
# plugins and JUnit), and runs its unit test, which loads the service with the
# test kit: what a Maven user of the installed tree does.
#
# Run by CTest as `cmake -D... -P maven_test.cmake` with:
#   TB_BUILD_DIR       the build to install
#   TB_PROJECT_DIR     the Maven project (tests/maven: pom.xml.in and src/)
#   TB_VERSION         the project's version, for the POM
#   TB_MVN             Debian's mvn
#   TB_JAVA_HOME       the JDK that Maven runs with
# Says "MavenOffline skipped" when TB_MVN is empty (the test's
# SKIP_REGULAR_EXPRESSION). Everything is made under one temporary folder,
# removed at the end.

cmake_minimum_required(VERSION 3.25)

if(NOT TB_MVN)
  message("MavenOffline skipped: Debian's maven is not installed (make deps installs it)")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/work_folder.cmake")
tb_work_folder(maven)
set(prefix "${work}/prefix")
set(project "${work}/project")


file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${TB_BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  tb_fail("cmake --install: exit ${status}\n${output}")
endif()

file(COPY "${TB_PROJECT_DIR}/src" DESTINATION "${project}")
configure_file("${TB_PROJECT_DIR}/pom.xml.in" "${project}/pom.xml" @ONLY)

# Two repositories of files, both read offline: Debian's, standing in for
# Maven Central, and the installed one. Neither has checksums, as Debian's
# never does. The local repository is a fresh one, so that nothing comes from
# an earlier build.
set(entries "")
foreach(entry "central|file:///usr/share/maven-repo" "tbjava|file://${prefix}/share/maven-repo")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 id)
  list(GET parts 1 url)
  string(APPEND entries "<id>${id}</id><url>${url}</url>"
         "<releases><checksumPolicy>ignore</checksumPolicy></releases>"
         "<snapshots><enabled>false</enabled></snapshots>|")
endforeach()
string(REGEX REPLACE "([^|]+)[|]" "<repository>\\1</repository>\n" repositories "${entries}")
string(REGEX REPLACE "([^|]+)[|]" "<pluginRepository>\\1</pluginRepository>\n" plugin_repositories
       "${entries}")
file(WRITE "${work}/settings.xml" "<settings>
<localRepository>${work}/local</localRepository>
<offline>true</offline>
<profiles><profile><id>offline</id>
<repositories>
${repositories}</repositories>
<pluginRepositories>
${plugin_repositories}</pluginRepositories>
</profile></profiles>
<activeProfiles><activeProfile>offline</activeProfile></activeProfiles>
</settings>
")
file(READ "${work}/settings.xml" settings)

set(ENV{JAVA_HOME} "${TB_JAVA_HOME}")
# file: repositories count as reachable offline only when named so.
execute_process(
  COMMAND "${TB_MVN}" -o -B -s "${work}/settings.xml" -Daether.offline.protocols=file test
  WORKING_DIRECTORY "${project}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  tb_fail("mvn -o test: exit ${status}\n${output}\n${settings}")
endif()
if(NOT output MATCHES "Tests run: 2, Failures: 0, Errors: 0, Skipped: 0")
  tb_fail("mvn -o test ran other tests than the project's two:\n${output}")
endif()
foreach(artifact tolbry tolbry-testing)
  if(NOT EXISTS "${work}/local/com/ardenwick/${artifact}/${TB_VERSION}/${artifact}-${TB_VERSION}.jar")
    tb_fail("Maven did not take ${artifact} ${TB_VERSION} from the installed repository:\n${output}")
  endif()
endforeach()
message("${output}")
file(REMOVE_RECURSE "${work}")
