# The temporary folder of a test script (install_test.cmake, maven_test.cmake):
# tb_work_folder(NAME) sets `work` to a fresh path under TMPDIR (or /tmp), and
# tb_fail(text...) removes it and fails the test.

function(tb_work_folder name)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(temp_root "$ENV{TMPDIR}")
  else()
    set(temp_root /tmp)
  endif()
  string(RANDOM LENGTH 10 suffix)
  set(work "${temp_root}/tbjava-${name}-${suffix}" PARENT_SCOPE)
endfunction()

function(tb_fail)
  file(REMOVE_RECURSE "${work}")
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()
