# JUnit 4 tests of Java code, run in a plain Java VM without the host library.
# Included by the top level once tolbry.jar is defined, when the tests are built.
#
#   tb_add_junit_test(NAME <ctest name> SOURCES <java files...> CLASSES <classes...>
#                     [INCLUDE_JARS <add_jar targets...>])
#
# compiles the sources against tolbry.jar, its test kit tolbry-testing.jar, JUnit
# and the given archives into
# <build>/junit/<name>.jar and adds a CTest that runs the test classes with
# JUnit's console runner, then com.ardenwick.tolbry.NoNativeLibraryTest, which
# fails when anything in that VM loaded the host library or bound its natives.

# JUnit itself is found by java/CMakeLists.txt, for the test kit.
message(STATUS "JUnit for the Java tests: ${TB_JUNIT_JAR}")

set(TB_JUNIT_DIR ${CMAKE_BINARY_DIR}/junit)
set(TB_JAVA_RUNTIME ${TB_JAVA_HOME}/bin/java)

# The check that every JUnit run ends with.
add_jar(tbjunit_checks
  SOURCES ${CMAKE_SOURCE_DIR}/tests/kit/com/ardenwick/tolbry/NoNativeLibraryTest.java
  INCLUDE_JARS tolbry ${TB_JUNIT_JAR}
  OUTPUT_DIR ${TB_JUNIT_DIR})
get_target_property(TB_JUNIT_CHECKS_JAR tbjunit_checks JAR_FILE)

function(tb_add_junit_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SOURCES;CLASSES;INCLUDE_JARS")
  if(NOT arg_NAME OR NOT arg_SOURCES OR NOT arg_CLASSES)
    message(FATAL_ERROR "tb_add_junit_test needs NAME, SOURCES and CLASSES")
  endif()
  set(target junit_${arg_NAME})
  add_jar(${target} SOURCES ${arg_SOURCES}
          INCLUDE_JARS tolbry tolbry_testing ${arg_INCLUDE_JARS} ${TB_JUNIT_JAR} ${TB_HAMCREST_JAR}
          OUTPUT_DIR ${TB_JUNIT_DIR} OUTPUT_NAME ${arg_NAME})
  add_dependencies(${target} tbjunit_checks)

  set(class_path ${TB_TOLBRY_JAR} ${TB_TESTING_JAR})
  foreach(jar ${arg_INCLUDE_JARS})
    get_target_property(file ${jar} JAR_FILE)
    list(APPEND class_path ${file})
  endforeach()
  get_target_property(test_jar ${target} JAR_FILE)
  list(APPEND class_path ${test_jar} ${TB_JUNIT_CHECKS_JAR} ${TB_JUNIT_JAR} ${TB_HAMCREST_JAR})
  list(JOIN class_path ":" class_path)

  # An empty folder as the library path: no native library can be found.
  file(MAKE_DIRECTORY ${TB_JUNIT_DIR}/no-libraries)
  add_test(NAME ${arg_NAME}
           COMMAND ${TB_JAVA_RUNTIME} -Xcheck:jni
                   -Djava.library.path=${TB_JUNIT_DIR}/no-libraries
                   -Dtbjava.version=${PROJECT_VERSION}
                   -cp ${class_path}
                   org.junit.runner.JUnitCore ${arg_CLASSES} com.ardenwick.tolbry.NoNativeLibraryTest)
  set_tests_properties(${arg_NAME} PROPERTIES
    TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "${TB_JNI_FAILURES}")
endfunction()
