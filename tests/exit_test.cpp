// Java code that ends the process while other threads are inside the
// library: the process ends with Java's code, and nothing that runs at exit
// waits for a thread stuck in the exiting VM.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

// No object with a destructor: the exit runs while other threads work.
constexpr char kExits[] = TB_SERVICES_DIR "/plain/Exits";

void ExitWhileOthersWork(bool keep_attached) {
  // A hang at exit ends the child with 4 instead.
  std::thread([] {
    TbPause(20 * 1000000);
    _exit(4);
  }).detach();
  if (!tbtest::StartTestVm(keep_attached ? "-Dtbjava.keepAttached=true" : "")) _exit(5);
  if (tbtest::InitService("exits", kExits) != 1) _exit(6);
  for (int t = 0; t < 8; ++t) {
    std::thread([] {
      for (;;) {
        tbtest::ServiceCall("exits").Send();
        TbDetachThread();
      }
    }).detach();
  }
  TbPause(200000);
  tbtest::ServiceCall("exits").With("exit", "3").Send();
  _exit(7);
}

TEST(ProcessExitTest, SystemExitWhileOtherThreadsWorkEndsWithJavasCode) {
  EXPECT_EXIT(ExitWhileOthersWork(false), testing::ExitedWithCode(3), "");
}

TEST(ProcessExitTest, SystemExitWithThreadsKeptAttached) {
  EXPECT_EXIT(ExitWhileOthersWork(true), testing::ExitedWithCode(3), "");
}

}  // namespace
