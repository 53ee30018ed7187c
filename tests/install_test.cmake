# Installs the current build into a temporary prefix, moves the installed tree
# elsewhere, and builds and runs a tiny host (install_consumer/) against the
# moved copy: once found as a CMake package, once through pkg-config (with
# --define-prefix, which finds a moved tree). The host
# starts the Java VM with the moved prefix as installation directory, which
# works only when its Bin/tolbry.jar holds the classes of the natives. Checks
# too what Java developers get: the archive, its test kit and the logging jar
# with their sources under share/java, with the project's version in their
# manifests, their POMs in share/maven-repo, and the Javadoc; and tbhost's
# manual page and completion.
#
# Run by CTest as `cmake -D... -P install_test.cmake` with:
#   TB_BUILD_DIR, TB_SOURCE_DIR   the build to install and its sources
#   TB_CONSUMER_DIR               the tiny host project
#   TB_LIBDIR                     library folder under the prefix (GNUInstallDirs)
#   TB_JAVADIR, TB_DOCDIR         Java archive and documentation folders under it
#   TB_MAVENDIR                   the Maven repository under it
#   TB_VERSION                    the project's version
#   TB_JAVA_HOME, TB_JVM_LIBRARY  the JDK and runtime library for TbInitJava
#   TB_CXX_COMPILER, TB_GENERATOR, TB_SANITIZE  how the build was made
#   TB_JNI_FAILURES               texts of the checking VM that fail the test
# Everything is made under one temporary folder, removed at the end.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/work_folder.cmake")
tb_work_folder(install)
set(stage "${work}/stage")    # where cmake --install writes
set(prefix "${work}/prefix")  # where the tree is moved to and used
set(libdir "${prefix}/${TB_LIBDIR}")

# Only the installed archive may give the VM its classes.
unset(ENV{CLASSPATH})
if(TB_SANITIZE)
  set(sanitize_flag "-fsanitize=${TB_SANITIZE}")
endif()


# tb_run(what expected_exit command...): runs the command and fails the test
# unless it exits with `expected_exit` and prints none of TB_JNI_FAILURES. Its
# output (standard output and error) goes to `tb_output`.
function(tb_run what expected)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE exit_code
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT exit_code STREQUAL expected)
    tb_fail("${what}: exit ${exit_code}, expected ${expected}\n${output}")
  endif()
  foreach(failure IN LISTS TB_JNI_FAILURES)
    string(FIND "${output}" "${failure}" at)
    if(at GREATER -1)
      tb_fail("${what}: the checking VM reported \"${failure}\"\n${output}")
    endif()
  endforeach()
  set(tb_output "${output}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${work}")
tb_run("cmake --install" 0 "${CMAKE_COMMAND}" --install "${TB_BUILD_DIR}" --prefix "${stage}")
file(RENAME "${stage}" "${prefix}")
if(NOT EXISTS "${prefix}/Bin/tolbry.jar")
  tb_fail("the installed tree has no Bin/tolbry.jar")
endif()
# The helper of trial starts, where the installed library looks for it.
if(NOT EXISTS "${libdir}/tbjava/tbjava-vm-trial")
  tb_fail("the installed tree has no ${TB_LIBDIR}/tbjava/tbjava-vm-trial beside the library")
endif()

# share/java: the archive and its sources under versioned names, each with a
# relative link without the version (it still resolves after the move).
set(javadir "${prefix}/${TB_JAVADIR}")
foreach(entry "|" "|-sources" "-testing|" "-testing|-sources" "-logging|")
  # The archive's name after "tolbry", and the classifier after the version.
  string(REPLACE "|" ";" parts "${entry}|")
  list(GET parts 0 archive)
  list(GET parts 1 classifier)
  set(kind "${archive}${classifier}")
  set(versioned "tolbry${archive}-${TB_VERSION}${classifier}.jar")
  set(link "${javadir}/tolbry${kind}.jar")
  if(NOT EXISTS "${javadir}/${versioned}" OR IS_SYMLINK "${javadir}/${versioned}")
    tb_fail("${javadir} has no file ${versioned}")
  endif()
  if(NOT IS_SYMLINK "${link}")
    tb_fail("${link} is not a link")
  endif()
  file(READ_SYMLINK "${link}" target)
  if(NOT target STREQUAL versioned OR NOT EXISTS "${link}")
    tb_fail("${link} links to \"${target}\", not to ${versioned} beside it")
  endif()
  # Both carry the project's version in their manifest.
  set(unpacked "${work}/unpacked${kind}")
  file(ARCHIVE_EXTRACT INPUT "${link}" DESTINATION "${unpacked}")
  file(STRINGS "${unpacked}/META-INF/MANIFEST.MF" version_line
       REGEX "^Implementation-Version: ")
  if(NOT version_line STREQUAL "Implementation-Version: ${TB_VERSION}")
    tb_fail("the manifest of ${link} says \"${version_line}\", not version ${TB_VERSION}")
  endif()
endforeach()
file(SHA256 "${prefix}/Bin/tolbry.jar" bin_jar_hash)
file(SHA256 "${javadir}/tolbry.jar" java_jar_hash)
if(NOT bin_jar_hash STREQUAL java_jar_hash)
  tb_fail("${javadir}/tolbry.jar differs from Bin/tolbry.jar")
endif()
# Each sources jar holds every source of its archive, and the archive a class
# of each (package-info.java makes none): the kit's in the kit's jars, the
# rest in tolbry's.
file(GLOB_RECURSE java_sources RELATIVE "${TB_SOURCE_DIR}/java" "${TB_SOURCE_DIR}/java/*.java")
if(NOT "com/ardenwick/tolbry/testing/TestHost.java" IN_LIST java_sources)
  tb_fail("no Java sources found under ${TB_SOURCE_DIR}/java")
endif()
foreach(source IN LISTS java_sources)
  set(archive "")
  if(source MATCHES "/testing/")
    set(archive "-testing")
  endif()
  if(NOT EXISTS "${work}/unpacked${archive}-sources/${source}")
    tb_fail("tolbry${archive}-sources.jar lacks ${source}")
  endif()
  string(REGEX REPLACE "[.]java$" ".class" class "${source}")
  if(NOT source MATCHES "package-info[.]java$" AND NOT EXISTS "${work}/unpacked${archive}/${class}")
    tb_fail("tolbry${archive}.jar lacks ${class}")
  endif()
endforeach()
if(EXISTS "${work}/unpacked/com/ardenwick/tolbry/testing")
  tb_fail("tolbry.jar holds the test kit, which belongs to tolbry-testing.jar only")
endif()
if(NOT EXISTS "${work}/unpacked-logging/META-INF/services/java.lang.System$LoggerFinder")
  tb_fail("tolbry-logging.jar does not declare the System.Logger provider")
endif()

# share/maven-repo: a POM of the project's version for each jar, and links to
# the jars of share/java that resolve after the move.
set(repo "${prefix}/${TB_MAVENDIR}/com/ardenwick")
foreach(artifact tolbry tolbry-testing tolbry-logging)
  set(dir "${repo}/${artifact}/${TB_VERSION}")
  file(READ "${dir}/${artifact}-${TB_VERSION}.pom" pom)
  foreach(element "<groupId>com.ardenwick</groupId>" "<artifactId>${artifact}</artifactId>"
                  "<version>${TB_VERSION}</version>")
    string(FIND "${pom}" "${element}" at)
    if(at EQUAL -1)
      tb_fail("${dir}/${artifact}-${TB_VERSION}.pom lacks ${element}:\n${pom}")
    endif()
  endforeach()
  set(jar "${dir}/${artifact}-${TB_VERSION}.jar")
  file(READ_SYMLINK "${jar}" target)
  if(NOT IS_SYMLINK "${jar}" OR IS_ABSOLUTE "${target}" OR NOT EXISTS "${jar}")
    tb_fail("${jar} is no relative link to share/java that resolves (\"${target}\")")
  endif()
endforeach()
file(READ "${repo}/tolbry-testing/${TB_VERSION}/tolbry-testing-${TB_VERSION}.pom" pom)
if(NOT pom MATCHES "<artifactId>tolbry</artifactId>[ \n]*<version>${TB_VERSION}</version>"
   OR NOT pom MATCHES "<groupId>junit</groupId>")
  tb_fail("the kit's POM does not depend on tolbry ${TB_VERSION} and JUnit:\n${pom}")
endif()

# The Javadoc, the kit's pages included.
set(javadoc "${prefix}/${TB_DOCDIR}/api")
foreach(page index.html com/ardenwick/tolbry/ServiceCommand.html
             com/ardenwick/tolbry/testing/TestHost.html)
  if(NOT EXISTS "${javadoc}/${page}")
    tb_fail("the installed Javadoc has no ${page} under ${javadoc}")
  endif()
endforeach()

# tbhost with its manual page and its bash completion where Debian keeps
# them, the same files as in the sources.
foreach(pair "bin/tbhost|" "share/man/man1/tbhost.1|host/tbhost.1"
             "share/bash-completion/completions/tbhost|host/tbhost.bash-completion")
  string(FIND "${pair}" "|" split)
  string(SUBSTRING "${pair}" 0 ${split} installed)
  math(EXPR after "${split} + 1")
  string(SUBSTRING "${pair}" ${after} -1 source)
  if(NOT EXISTS "${prefix}/${installed}")
    tb_fail("the installed tree has no ${installed}")
  endif()
  if(NOT source STREQUAL "")
    file(SHA256 "${prefix}/${installed}" installed_hash)
    file(SHA256 "${TB_SOURCE_DIR}/${source}" source_hash)
    if(NOT installed_hash STREQUAL source_hash)
      tb_fail("${installed} differs from ${source}")
    endif()
  endif()
endforeach()

# The CMake package files refer to the tree relative to themselves, never to
# the build, the sources or the folder they were installed to; the
# pkg-config file names the prefix it was installed to, normalised, and
# neither the build nor the sources.
file(GLOB package_files "${libdir}/cmake/tbjava/*.cmake")
set(pc_file "${libdir}/pkgconfig/tbjava.pc")
if(NOT package_files OR NOT EXISTS "${pc_file}")
  tb_fail("no package files under ${libdir}")
endif()
foreach(file IN LISTS package_files pc_file)
  file(READ "${file}" text)
  set(paths "${TB_BUILD_DIR}" "${TB_SOURCE_DIR}")
  if(NOT file STREQUAL pc_file)
    list(APPEND paths "${stage}")
  endif()
  foreach(path IN LISTS paths)
    string(FIND "${text}" "${path}" at)
    if(at GREATER -1)
      tb_fail("${file} names ${path}")
    endif()
  endforeach()
endforeach()
file(STRINGS "${pc_file}" pc_settings REGEX "^[A-Za-z_.]+[:=]")
if(NOT "prefix=${stage}" IN_LIST pc_settings)
  tb_fail("tbjava.pc does not name its prefix ${stage}: ${pc_settings}")
endif()
if(NOT "includedir=\${prefix}/include" IN_LIST pc_settings)
  tb_fail("tbjava.pc does not keep its headers under its prefix: ${pc_settings}")
endif()

# The host found as a CMake package.
tb_run("configure the host with the CMake package" 0
       "${CMAKE_COMMAND}" -S "${TB_CONSUMER_DIR}" -B "${work}/consumer" -G "${TB_GENERATOR}"
       "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${TB_CXX_COMPILER}"
       "-DCMAKE_CXX_FLAGS=${sanitize_flag}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flag}")
string(FIND "${tb_output}" "tbjava ${TB_VERSION} from ${libdir}/cmake/tbjava" at)
if(at EQUAL -1)
  tb_fail("the host did not find version ${TB_VERSION} in ${prefix}\n${tb_output}")
endif()
tb_run("build the host with the CMake package" 0 "${CMAKE_COMMAND}" --build "${work}/consumer")
set(cmake_host "${work}/consumer/tbconsumer")
tb_run("host built with the CMake package" 0
       "${cmake_host}" "${prefix}" "${TB_JAVA_HOME}" "${TB_JVM_LIBRARY}")
# The same host fails for a folder without Bin/tolbry.jar.
tb_run("host started on a folder without the archive" 1
       "${cmake_host}" "${work}" "${TB_JAVA_HOME}" "${TB_JVM_LIBRARY}")

# The host built with the flags of pkg-config.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  tb_fail("pkg-config is not installed (make deps installs it)")
endif()
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
tb_run("pkg-config --cflags" 0 "${PKG_CONFIG}" --define-prefix --cflags tbjava)
separate_arguments(cflags UNIX_COMMAND "${tb_output}")
if(NOT cflags STREQUAL "-I${prefix}/include;-I${prefix}/include/tbjava")
  tb_fail("pkg-config --cflags of the moved tree gives \"${tb_output}\"")
endif()
tb_run("pkg-config --libs" 0 "${PKG_CONFIG}" --define-prefix --libs tbjava)
separate_arguments(libs UNIX_COMMAND "${tb_output}")
tb_run("pkg-config --variable=libdir" 0 "${PKG_CONFIG}" --define-prefix --variable=libdir tbjava)
string(STRIP "${tb_output}" pc_libdir)
# A host needs the flags of pkg-config and no more, JNI headers none; it
# finds the library at run time through the rpath that README shows.
tb_run("compile the host of bridge/tbjava.h with pkg-config" 0
       "${TB_CXX_COMPILER}" -std=c++17 ${sanitize_flag} ${cflags}
       "${TB_CONSUMER_DIR}/version.cpp" -o "${work}/tbversion-pc" ${libs} "-Wl,-rpath,${pc_libdir}")
tb_run("host of bridge/tbjava.h built with pkg-config" 0 "${work}/tbversion-pc")
if(NOT tb_output STREQUAL "libtbjava ${TB_VERSION}\n")
  tb_fail("the host of bridge/tbjava.h printed \"${tb_output}\"")
endif()
tb_run("compile the host with pkg-config" 0
       "${TB_CXX_COMPILER}" -std=c++17 ${sanitize_flag} ${cflags}
       "${TB_CONSUMER_DIR}/main.cpp" -o "${work}/tbconsumer-pc" ${libs} "-Wl,-rpath,${pc_libdir}")
tb_run("host built with pkg-config" 0
       "${work}/tbconsumer-pc" "${prefix}" "${TB_JAVA_HOME}" "${TB_JVM_LIBRARY}")

# The installed headers are the host interface (with its forwarding header)
# and the foundation and util headers, and no internal header of the bridge;
# all of them compile together with the flags of pkg-config alone.
file(GLOB_RECURSE installed RELATIVE "${prefix}/include/tbjava" "${prefix}/include/tbjava/*.h")
file(GLOB headers RELATIVE "${TB_SOURCE_DIR}" "${TB_SOURCE_DIR}/foundation/*.h"
     "${TB_SOURCE_DIR}/util/*.h")
list(APPEND headers tbjava.h bridge/tbjava.h)
list(SORT installed)
list(SORT headers)
if(NOT installed STREQUAL headers)
  tb_fail("installed headers ${installed}, expected ${headers}")
endif()
list(TRANSFORM headers REPLACE "(.+)" "#include \"\\1\"\n" OUTPUT_VARIABLE includes)
string(JOIN "" includes "#include <tbjava/tbjava.h>\n" ${includes})
file(WRITE "${work}/headers.cpp" "${includes}")
tb_run("compile the installed headers with the flags of pkg-config alone" 0
       "${TB_CXX_COMPILER}" -std=c++17 -fsyntax-only ${cflags} "${work}/headers.cpp")

file(REMOVE_RECURSE "${work}")
list(LENGTH headers header_count)
list(LENGTH java_sources java_source_count)
message(STATUS "installed tree works: CMake package, pkg-config, ${header_count} headers, "
               "Bin/tolbry.jar, share/java with ${java_source_count} sources, Javadoc")
