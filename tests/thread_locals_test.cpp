// ThreadLocal entries that a destroyed service left on threads that stay
// attached: each thread drops them (and they are reported) at its next entry
// into the library, the destroying thread at once; entries of other services
// and of the VM's class path stay; redeploys leave no loader behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"

namespace {

using tbtest::CallStatic;
using tbtest::Collect;
using tbtest::Env;
using tbtest::ExitService;
using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::TakeMessages;

const std::string kSetter = std::string(TB_SERVICES_DIR) + "/leaks/leaks/SetsThreadLocal";
constexpr char kProbe[] = "tbtest/ThreadProbe";

std::string ThreadName() {
  return CallStatic(Env(), "tbtest/Probe", "threadName", "()Ljava/lang/String;", {});
}

int AliveLoaders() { return std::atoi(CallStatic(Env(), kProbe, "aliveLoaders", "()I", {}).c_str()); }

// The report of each entry that SetsThreadLocal leaves, for the service `name`
// on the thread `thread`, sorted.
std::vector<std::string> ExpectedReports(const std::string& name, const std::string& thread) {
  const char* const entries[][2] = {
      {"java.lang.ThreadLocal", "SetsThreadLocal"},
      {"java.lang.ThreadLocal", "java.net.URLClassLoader"},
      {"java.lang.ThreadLocal", "java.lang.Class"},
      {"SetsThreadLocal$1", "java.lang.String"},
      {"java.lang.InheritableThreadLocal", "SetsThreadLocal"},
  };
  std::vector<std::string> reports;
  for (const auto& entry : entries) {
    reports.push_back("*** Service \"" + name + "\" (SetsThreadLocal) left behind: ThreadLocal entry (key " +
                      entry[0] + ", value " + entry[1] + ") on thread \"" + thread +
                      "\" was removed ***\n");
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

std::string ErrorText(const ServiceCall& call) {
  for (auto it = call.calls.rbegin(); it != call.calls.rend(); ++it) {
    if (it->compare(0, 9, "SetError(") == 0) return it->substr(9, it->rfind(",0,") - 9);
  }
  return "<no SetError>";
}

// A thread that stays attached and runs what it is handed, one task at a
// time, until it is destroyed.
class Worker {
 public:
  explicit Worker(bool host_attached)
      : host_attached_(host_attached), thread_([this] { Loop(); }) {}
  ~Worker() {
    Run(nullptr);
    thread_.join();
  }
  // Runs `task` on the worker and waits for it; null ends the worker.
  void Run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(lock_);
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void Loop() {
    JNIEnv* env = nullptr;
    if (host_attached_) jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    bool more = true;
    while (more) {
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [this] { return pending_; });
      std::function<void()> task = std::move(task_);
      more = static_cast<bool>(task);
      lock.unlock();
      if (more) task();
      lock.lock();
      pending_ = false;
      changed_.notify_all();
    }
    if (host_attached_) jvm->DetachCurrentThread();
  }

  const bool host_attached_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> task_;  // guarded by lock_
  bool pending_ = false;        // guarded by lock_
  std::thread thread_;
};

void Start(const std::string& options) {
  TbSetMessageHandler(&Collect);
  ASSERT_TRUE(tbtest::StartTestVm(options));
  ASSERT_EQ(InitService("other", kSetter), 1) << TbGetLastError();
}

// A worker runs commands of the service "tl" and of "other"; "tl" is
// destroyed on this thread; the worker's next command (of "other") drops and
// reports the entries of "tl", and leaves those of "other" and of the VM's
// class path.
void ExpectEntriesDroppedAtTheNextEntry(bool host_attached) {
  Worker worker(host_attached);
  std::string worker_name;
  worker.Run([&] {
    ASSERT_EQ(InitService("tl", kSetter), 1) << TbGetLastError();
    EXPECT_EQ(ServiceCall("tl").Send(), 1);
    EXPECT_EQ(ServiceCall("other").Send(), 1);
    CallStatic(Env(), kProbe, "keep", "(Ljava/lang/String;)V", {"mine"});
    worker_name = ThreadName();
  });
  TakeMessages();
  ASSERT_EQ(ExitService("tl"), 1);
  EXPECT_TRUE(TakeMessages().empty()) << "this thread ran nothing of tl";
  worker.Run([&] {
    ServiceCall again("other");
    EXPECT_EQ(again.Send(), 1);
    EXPECT_EQ(ErrorText(again), "had") << "the entries of a live service stay";
    EXPECT_EQ(CallStatic(Env(), kProbe, "kept", "()Ljava/lang/String;", {}), "mine");
  });
  EXPECT_EQ(TakeMessages(), ExpectedReports("tl", worker_name));
  EXPECT_EQ(AliveLoaders(), 1) << "only the loader of other is left";
  worker.Run([&] { EXPECT_EQ(ServiceCall("other").Send(), 1); });
  EXPECT_TRUE(TakeMessages().empty()) << "each entry is reported once";
}

class HostAttachedThreadLocalsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Start(""); }
};

TEST_F(HostAttachedThreadLocalsTest, EntriesOfADestroyedServiceGoAtTheNextEntry) {
  ExpectEntriesDroppedAtTheNextEntry(true);
}

class KeptThreadLocalsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Start("-Dtbjava.keepAttached=true"); }
};

TEST_F(KeptThreadLocalsTest, EntriesOfADestroyedServiceGoAtTheNextEntry) {
  ExpectEntriesDroppedAtTheNextEntry(false);
}

TEST_F(KeptThreadLocalsTest, TheDestroyingThreadDropsItsOwnAtOnce) {
  std::thread([] {
    ASSERT_EQ(InitService("tl", kSetter), 1) << TbGetLastError();
    EXPECT_EQ(ServiceCall("tl").Send(), 1);
    const std::string name = ThreadName();
    TakeMessages();
    ASSERT_EQ(ExitService("tl"), 1);
    EXPECT_EQ(TakeMessages(), ExpectedReports("tl", name));
    EXPECT_EQ(AliveLoaders(), 1);
  }).join();
}

// Many redeploys of the service, each running commands on the same kept
// threads: no loader and (almost) no class is left behind.
TEST_F(KeptThreadLocalsTest, RedeploysLeaveNoLoaderBehind) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 50;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>(false));
  auto loaded_classes = [] {
    return std::atoi(CallStatic(Env(), "tbtest/Probe", "loadedClasses", "()I", {}).c_str());
  };
  auto round = [&](int number) {
    ASSERT_EQ(InitService("tl", kSetter), 1) << TbGetLastError();
    for (auto& worker : workers) {
      worker->Run([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ServiceCall("tl").Send(), 1) << "round " << number;
      });
    }
    ASSERT_EQ(ExitService("tl"), 1);
  };
  round(0);
  const int classes_before = loaded_classes();
  for (int number = 1; number <= kRounds; ++number) round(number);
  // The workers' next entry drops what the last round left.
  for (auto& worker : workers) worker->Run([&] { EXPECT_EQ(ServiceCall("other").Send(), 1); });
  EXPECT_EQ(AliveLoaders(), 1) << "only the loader of other is left";
  EXPECT_LT(loaded_classes() - classes_before, 5);
}

}  // namespace
