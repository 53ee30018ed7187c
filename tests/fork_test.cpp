// fork() of a process whose threads use the library, while one of them is
// inside a call. The child has the parent's memory but neither its threads
// nor its Java VM: every entry point fails at once with a reason, and
// TbFreeJava returns without waiting for the parent's call, which never
// returns in the child. The parent goes on as before.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::ServiceCall;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
constexpr auto kTimeLimit = std::chrono::seconds(20);

// A command to the service "reentrant", whose Java code runs a host command:
// the host answers it only when the holder lets it go, or is destroyed.
class HeldCommand {
 public:
  HeldCommand() : call_("reentrant") {
    call_.run_command = [this](const std::string&, std::string* output) {
      entered_.set_value();
      released_.wait();
      *output = "released";
      return true;
    };
    thread_ = std::thread([this] { result_ = call_.Send(); });
  }
  ~HeldCommand() { Release(); }
  HeldCommand(const HeldCommand&) = delete;
  HeldCommand& operator=(const HeldCommand&) = delete;

  // Whether the call came to wait inside the host within the time limit.
  bool Inside() { return inside_.wait_for(kTimeLimit) == std::future_status::ready; }

  // Lets the call go; its result.
  int Release() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
    return result_;
  }

 private:
  ServiceCall call_;
  std::promise<void> entered_;
  std::future<void> inside_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
  int result_ = -1;
};

// The steps of the child, in order.
constexpr const char* kSteps[] = {"TbsCommand",     "TbsRender",  "TbRunMethod",
                                  "TbDetachThread", "TbFreeJava", "TbInitJava"};
constexpr int kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// The host objects of the child's calls, made before the fork: the child
// does little more than call the library.
struct ChildHost {
  ServiceCall command{"reentrant"};
  tbtest::TestRenderer renderer;
  tbtest::TestInterface service;
  std::string method = kPlain + "MainOnly";
};

// The child: writes to `progress` as each step returns, "+" when it did as
// it should, else "-", and ends with exit code 0 when every step did, else 1.
[[noreturn]] void RunChild(int progress, ChildHost& host) {
  bool all_did = true;
  const auto done = [&](bool as_it_should) {
    all_did = all_did && as_it_should;
    if (write(progress, as_it_should ? "+" : "-", 1) != 1) _exit(2);
  };
  const auto refused = [](int result) {
    return result == 0 &&
           strstr(TbGetLastError(), "forked from a process that used the library") != nullptr;
  };
  done(refused(TbsCommand(&host.command)));
  done(refused(TbsRender(static_cast<TbRendererInt*>(&host.renderer), "reentrant")));
  done(refused(TbRunMethod(host.method.c_str(), static_cast<TbServiceInterface*>(&host.service))));
  done(TbDetachThread() == 1);
  TbFreeJava();
  done(true);
  // The parent's VM is none of the child's.
  done(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY, nullptr) == 0 &&
       strstr(TbGetLastError(), "forked from a process that used the library") != nullptr);
  _exit(all_did ? 0 : 1);
}

// Waits for `child` to end within the time limit, else kills it. What the
// child saw, "" when every step did as it should.
std::string WaitForChild(pid_t child, int progress) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    TbPause(10000);
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  if (ended < 0) return std::string("waitpid failed: ") + strerror(errno);
  char marks[kStepCount];
  const ssize_t got = read(progress, marks, sizeof(marks));
  const int steps = got < 0 ? 0 : static_cast<int>(got);
  std::string seen;
  for (int i = 0; i < steps; ++i) {
    if (marks[i] != '+') seen += std::string(kSteps[i]) + " did not do as it should; ";
  }
  if (ended == 0) return seen + "hung in " + (steps < kStepCount ? kSteps[steps] : "_exit");
  if (!WIFEXITED(status)) {
    return seen + "killed by signal " + std::to_string(WTERMSIG(status)) + " after " +
           std::to_string(steps) + " steps";
  }
  const int expected_code = steps == kStepCount && seen.empty() ? 0 : 1;
  if (WEXITSTATUS(status) != expected_code) {
    seen += "exit code " + std::to_string(WEXITSTATUS(status)) + " after " +
            std::to_string(steps) + " steps";
  }
  return seen;
}

// Forks a child that runs RunChild. What it saw (WaitForChild).
std::string ForkChild(ChildHost& host) {
  int progress[2];
  if (pipe(progress) != 0) return std::string("pipe failed: ") + strerror(errno);
  const pid_t child = fork();
  if (child == 0) {
    close(progress[0]);
    RunChild(progress[1], host);
  }
  close(progress[1]);
  const std::string seen = child < 0 ? std::string("fork failed: ") + strerror(errno)
                                     : WaitForChild(child, progress[0]);
  close(progress[0]);
  return seen;
}

TEST(ForkedChildTest, EntryPointsFailWithTheReasonAndFreeJavaDoesNotWait) {
  ASSERT_TRUE(tbtest::StartTestVm());
  ASSERT_EQ(tbtest::InitService("reentrant", kPlain + "Reentrant"), 1);
  ChildHost child_host;
  std::string seen;
  {
    HeldCommand held;
    ASSERT_TRUE(held.Inside());
    seen = ForkChild(child_host);
    EXPECT_EQ(held.Release(), 1);
  }
  EXPECT_EQ(seen, "");
  // The parent's library serves on.
  EXPECT_EQ(ServiceCall("reentrant").Send(), 1) << TbGetLastError();
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
}

}  // namespace
