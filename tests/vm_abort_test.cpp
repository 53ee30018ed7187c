// The report that the Java VM aborts the process. The VM's abort hook runs
// inside HotSpot's fatal-error handling, where the heap and stdio may be
// broken or locked by the thread that failed: the report goes to standard
// error with write(2), or to the host's message handler.

#include <gtest/gtest.h>
#include <jni.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/jvm_env.h"

namespace {

// Starts the VM and makes it abort (JNI FatalError: HotSpot prints the
// error and calls its abort, which runs the hook). Without a core file
// HotSpot ends the process with exit code 1.
//
// The child's standard output is dropped: the report must not need it, and
// what HotSpot prints there ("FATAL ERROR in native method: ...") must not
// reach the test's own output. No core file and no hs_err file is written.
void AbortTheVm() {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (freopen("/dev/null", "w", stdout) == nullptr) _exit(5);
  if (!tbtest::StartTestVm("-XX:ErrorFile=/dev/null -XX:-CreateCoredumpOnCrash")) _exit(6);
  JNIEnv* env = tbtest::Env();
  if (env == nullptr) _exit(7);
  env->FatalError("the test makes the VM abort");
  _exit(8);
}

// Writes what it gets to standard error between markers, without stdio.
void MarkingHandler(const char* text) {
  static const char kBegin[] = "handler got [";
  static const char kEnd[] = "]\n";
  if (write(STDERR_FILENO, kBegin, sizeof(kBegin) - 1) < 0 ||
      write(STDERR_FILENO, text, strlen(text)) < 0 ||
      write(STDERR_FILENO, kEnd, sizeof(kEnd) - 1) < 0) {
    _exit(9);
  }
}

// Standard error holds exactly the report, nothing else; the handler gets
// the VM's own lines about the abort (one call a line, as the VM prints
// them while it aborts), then the report.
TEST(VmAbortReportTest, GoesToStandardErrorOrToTheHandler) {
  // Each child runs the test binary anew and starts a VM of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AbortTheVm(), testing::ExitedWithCode(1),
              "^\\*\\*\\* The Java VM aborts the process \\*\\*\\*\n$");
  EXPECT_EXIT(
      {
        TbSetMessageHandler(&MarkingHandler);
        AbortTheVm();
      },
      testing::ExitedWithCode(1),
      "^handler got \\[FATAL ERROR in native method: the test makes the VM abort\n\\]\n"
      "(handler got \\[.*\n\\]\n)+"
      "handler got \\[\\*\\*\\* The Java VM aborts the process \\*\\*\\*\n\\]\n$");
}

}  // namespace
