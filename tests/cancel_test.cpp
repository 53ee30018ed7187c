// Threads cancelled while they are inside the library, as TbTask::Kill and
// pthread_cancel do it: the request waits until the outermost entry point
// returns, nothing aborts, and the library goes on serving other threads.

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "bridge/services/java_env.h"
#include "foundation/pause.h"
#include "foundation/task.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::Has;
using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::Watchdog;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";

void StartWithServices(const std::string& extra_options = "") {
  ASSERT_TRUE(tbtest::StartTestVm(extra_options));
  ASSERT_EQ(InitService("basic", kPlain + "Basic"), 1);
  ASSERT_EQ(InitService("churn", kPlain + "Churn"), 1);
  ASSERT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
}

// A command to "basic" whose parameter "x", which the service's Java code
// asks for, is answered only once the test releases it: until then the host
// waits in a cancellation point.
struct WaitingCall : ServiceCall {
  WaitingCall() : ServiceCall("basic") { With("x", "1"); }
  bool GetParameter(const char* name, char* buffer, int size, int* needed) override {
    if (std::strcmp(name, "x") == 0) {
      if (!asked.exchange(true)) waiting.set_value();
      while (!release) TbPause(1000);
    }
    return ServiceCall::GetParameter(name, buffer, size, needed);
  }
  std::atomic<bool> asked{false};
  std::atomic<bool> release{false};
  std::promise<void> waiting;
};

int CommandOnAnotherThread() {
  int result = -1;
  std::thread([&] { result = ServiceCall("churn").With("x", "after").Send(); }).join();
  return result;
}

// Whether `thread` has ended, without waiting for it.
bool Ended(pthread_t thread) {
  void* ignored;
  if (pthread_tryjoin_np(thread, &ignored) != 0) return false;
  ADD_FAILURE() << "the thread ended while the test still needed it";
  return true;
}

struct TaskOutcome {
  std::atomic<bool> send_returned{false};
};

// Sends one command; records whether the call came back into the body.
class CommandTask : public TbTask {
 public:
  CommandTask(ServiceCall* call, TaskOutcome* outcome) : call_(call), outcome_(outcome) {}
  ~CommandTask() override { StopThread(); }
  int Execute() override {
    const int result = call_->Send();
    outcome_->send_returned = true;
    return result;
  }

 private:
  ServiceCall* call_;
  TaskOutcome* outcome_;
};

TEST(CancelTest, TaskKilledWhileTheHostWaitsInsideACommandEndsWhenTheCommandReturns) {
  StartWithServices();
  Watchdog watchdog("a task killed inside a command", 60);
  WaitingCall call;
  TaskOutcome outcome;
  auto* task = new CommandTask(&call, &outcome);
  ASSERT_TRUE(task->Run(false, false));
  call.waiting.get_future().wait();
  task->Kill();  // gives up after a while: the thread is held inside
  EXPECT_TRUE(task->IsThreadRunning());
  call.release = true;
  delete task;  // waits for the thread, which ends as the command returns
  EXPECT_FALSE(outcome.send_returned);
  EXPECT_TRUE(Has(call, "SetError(ECHO 1,1,)")) << "the command ran to its end";
  EXPECT_EQ(CommandOnAnotherThread(), 1);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
}

TEST(CancelTest, PlainThreadCancelledInsideACommandEndsAsItReturns) {
  StartWithServices();
  Watchdog watchdog("a thread cancelled inside a command", 60);
  WaitingCall call;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* argument) -> void* {
                  static_cast<WaitingCall*>(argument)->Send();
                  return nullptr;
                },
                &call),
            0);
  call.waiting.get_future().wait();
  ASSERT_EQ(pthread_cancel(thread), 0);
  TbPause(100000);
  EXPECT_FALSE(Ended(thread));
  call.release = true;
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(Has(call, "SetError(ECHO 1,1,)"));
  EXPECT_EQ(CommandOnAnotherThread(), 1);
}

TEST(CancelTest, ThreadCancelledWhileFreeJavaWaitsEndsOnceTheVmIsGone) {
  StartWithServices();
  Watchdog watchdog("a thread cancelled in TbFreeJava's wait", 60);
  std::promise<void> inside;
  std::atomic<bool> release{false};
  std::thread blocked([&] {
    ServiceCall outer("reentrant");
    outer.run_command = [&](const std::string&, std::string* output) {
      inside.set_value();
      while (!release) TbPause(1000);
      *output = "released";
      return true;
    };
    EXPECT_EQ(outer.Send(), 1);
  });
  inside.get_future().wait();
  pthread_t freeing;
  ASSERT_EQ(pthread_create(
                &freeing, nullptr,
                [](void*) -> void* {
                  TbFreeJava();
                  return nullptr;
                },
                nullptr),
            0);
  // Shutdown has begun once a new call is refused.
  while (CommandOnAnotherThread() != 0) TbPause(1000);
  ASSERT_EQ(pthread_cancel(freeing), 0);
  TbPause(100000);
  EXPECT_FALSE(Ended(freeing));
  EXPECT_NE(jvm, nullptr);
  release = true;
  blocked.join();
  void* result = nullptr;
  ASSERT_EQ(pthread_join(freeing, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(jvm, nullptr) << "TbFreeJava finished before the thread ended";
}

// Sends short commands until it is killed.
class LoopingTask : public TbTask {
 public:
  ~LoopingTask() override { StopThread(); }
  int Execute() override {
    for (;;) {
      ServiceCall call("churn");
      call.With("x", "loop");
      if (call.Send() != 1) return 1;
      ++sent;
    }
  }
  std::atomic<int> sent{0};
};

// Kills tasks that loop on commands after 0 to 20 ms, round after round: each
// ends at the return of a command, and the library serves on.
void KillLoopingTasks() {
  Watchdog watchdog("tasks killed while they loop on commands", 120);
  for (int round = 0; round < 10; ++round) {
    auto* task = new LoopingTask;
    ASSERT_TRUE(task->Run(false, false));
    TbPause(static_cast<long>(round) * 2000);
    task->Kill();
    delete task;
    ASSERT_EQ(CommandOnAnotherThread(), 1) << "round " << round;
  }
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
}

TEST(CancelTest, TasksKilledWhileTheyLoopOnCommands) {
  StartWithServices();
  KillLoopingTasks();
}

TEST(CancelTest, TasksKilledWhileTheyLoopOnCommandsOnKeptThreads) {
  StartWithServices("-Dtbjava.keepAttached=true");
  KillLoopingTasks();
}

}  // namespace
