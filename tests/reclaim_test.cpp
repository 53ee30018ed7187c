// What a removed service keeps alive, and for how long: a call pins only the
// service it uses, every removed service is destroyed once no call uses it
// (by shutdown at the latest), destruction keeps up with redeploys under
// load, and it survives an allocation failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bridge/base/jni_refs.h"
#include "bridge/services/env_list.h"
#include "bridge/threads/reclaim.h"
#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/leftover_check.h"
#include "tests/message_log.h"
#include "tests/test_host.h"

// While set on a thread, every allocation through operator new on that
// thread fails.
thread_local bool tb_allocations_fail = false;

void* operator new(size_t size) {
  if (tb_allocations_fail) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (tb_allocations_fail) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Out of line, so that the compiler does not pair a free() it sees with the
// operator new of a caller.
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}

namespace {

using tbtest::CallStatic;
using tbtest::Env;
using tbtest::ExitService;
using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::Watchdog;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
const std::string kLeaks = std::string(TB_SERVICES_DIR) + "/leaks/leaks/";

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The library's messages, kept for the test.
std::mutex messages_lock;
std::vector<std::string> messages;
void KeepMessage(const char* text) {
  tbtest::Echo(text);
  std::lock_guard<std::mutex> guard(messages_lock);
  messages.push_back(text);
}
size_t MessagesWith(const std::string& part) {
  std::lock_guard<std::mutex> guard(messages_lock);
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(part) != std::string::npos;
  }));
}

// The heap and class metadata that the VM keeps after collections.
long RetainedKiB() {
  return std::atol(CallStatic(Env(), "tbtest/Probe", "retainedBytes", "()J", {}).c_str()) / 1024;
}
int LoadedClasses() {
  return std::atoi(CallStatic(Env(), "tbtest/Probe", "loadedClasses", "()I", {}).c_str());
}

// A command to "reentrant" that waits inside its host callback, under the
// service's Java code, until released; released, it returns at once (it
// spins, so that its return follows the release within microseconds).
class BlockedCall {
 public:
  BlockedCall()
      : thread_([this] {
          ServiceCall outer("reentrant");
          outer.run_command = [this](const std::string&, std::string* output) {
            inside_.set_value();
            while (!release_.load()) std::this_thread::yield();
            *output = "released";
            return true;
          };
          result_ = outer.Send();
        }) {
    inside_.get_future().wait();
  }
  ~BlockedCall() { Release(); }
  // One call through the same path first, so that what Java does once (class
  // loading, bootstraps) is not in the blocked call's return.
  static void WarmUp() { EXPECT_EQ(ServiceCall("reentrant").Send(), 1); }
  // Lets the call return and waits for it; its result.
  int Release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::promise<void> inside_;
  std::atomic<bool> release_{false};
  int result_ = -1;
  std::thread thread_;
};

TEST(ReclaimTest, BlockedCallKeepsOnlyItsOwnServiceAlive) {
  TbSetMessageHandler(&KeepMessage);
  ASSERT_TRUE(tbtest::StartTestVm());
  ASSERT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
  Watchdog watchdog("redeploys beside a blocked call", 240);
  BlockedCall blocked;
  auto cycle_once = [] {
    return InitService("cycled", kPlain + "Basic") == 1 && ExitService("cycled") == 1;
  };
  // What the first cycles load once is not counted.
  for (int cycle = 0; cycle < 10; ++cycle) ASSERT_TRUE(cycle_once());
  const long retained_before = RetainedKiB();
  const int classes_before = LoadedClasses();
  const int64_t refs_before = TbGlobalRefCount();
  int most_alive = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    ASSERT_EQ(InitService("cycled", kPlain + "Basic"), 1) << cycle;
    most_alive = std::max(most_alive, TbJavaEnv::Live());
    ASSERT_EQ(ExitService("cycled"), 1) << cycle;
    ASSERT_EQ(TbGlobalRefCount(), refs_before) << "after cycle " << cycle;
  }
  // The blocked call's service and the one just initialised, no more.
  EXPECT_LE(most_alive, 2);
  EXPECT_EQ(TbJavaEnv::Live(), 1);
  // Their loaders and classes were collected.
  EXPECT_LT(RetainedKiB() - retained_before, 5 * 1024) << "KiB";
  EXPECT_LT(LoadedClasses() - classes_before, 10);
  // What an exited service left behind is reported as it goes (after the
  // grace period), not when the blocked call returns.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(InitService("leaky", kLeaks + "LeavesThread"), 1);
    ASSERT_EQ(ExitService("leaky"), 1);
    tbtest::WaitForLeftoverChecks();
    EXPECT_EQ(MessagesWith("Service \"leaky\" (LeavesThread) left behind: thread \"leaky-worker\""),
              static_cast<size_t>(cycle + 1));
  }
  EXPECT_EQ(blocked.Release(), 1);
  TbFreeJava();
  TbSetMessageHandler(nullptr);
}

TEST(ReclaimTest, ServiceExitedDuringACallGoesWhenTheCallReturns) {
  ASSERT_TRUE(tbtest::StartTestVm());
  const int64_t refs_before = TbGlobalRefCount();
  ASSERT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
  const int alive = TbJavaEnv::Live();
  BlockedCall::WarmUp();
  {
    BlockedCall blocked;
    ASSERT_EQ(ExitService("reentrant"), 1);
    EXPECT_EQ(TbJavaEnv::Live(), alive) << "the call in flight still uses it";
    EXPECT_EQ(blocked.Release(), 1);
  }
  EXPECT_EQ(TbJavaEnv::Live(), alive - 1);
  EXPECT_EQ(TbGlobalRefCount(), refs_before);
  TbFreeJava();
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(TbGlobalRefCount(), 0);
}

TEST(ReclaimTest, ShutdownDestroysWhatWasExitedDuringACall) {
  ASSERT_TRUE(tbtest::StartTestVm());
  ASSERT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
  BlockedCall::WarmUp();
  {
    BlockedCall blocked;
    ASSERT_EQ(ExitService("reentrant"), 1);
    ASSERT_EQ(EnvList.Count(), 0u);
    EXPECT_EQ(blocked.Release(), 1);
  }
  TbFreeJava();
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(TbGlobalRefCount(), 0);
}

// Eight threads retry commands on a service that is exited and initialised
// again without pause: what is removed is destroyed as it goes, and no
// call spends long on it at its end (a command's whole time also holds the
// machine's load and the VM's collections, which the test does not judge).
TEST(ReclaimTest, RedeploysUnderLoadDoNotPileUp) {
  ASSERT_TRUE(tbtest::StartTestVm("-Dtbjava.keepAttached=true"));
  ASSERT_EQ(InitService("cycled", kPlain + "Basic"), 1);
  Watchdog watchdog("redeploys under load", 240);
  std::atomic<bool> stop{false};
  std::atomic<long> slowest_us{0};
  std::atomic<long> succeeded{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        ServiceCall call("cycled");
        call.With("x", "1");
        const auto begin = std::chrono::steady_clock::now();
        if (call.Send() == 1) ++succeeded;
        const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - begin)
                                              .count());
        long seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  int most_alive = 0;
  int cycles = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(ExitService("cycled"), 1);
    ASSERT_EQ(InitService("cycled", kPlain + "Basic"), 1);
    most_alive = std::max(most_alive, TbJavaEnv::Live());
    ++cycles;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_GT(cycles, 10);
  EXPECT_LE(most_alive, 10) << "after " << cycles << " redeploys";
  EXPECT_EQ(TbJavaEnv::Live(), 1);
  if (!kSanitized) {
    // A pass that waits for calls or for other passes would take seconds;
    // the longest took 70-160 ms with every core of the machine busy, and
    // 300 ms with twice as many threads as cores running (the count of
    // services alive above is what shows a pile-up).
    EXPECT_LT(TbLongestReclaimPassNs(), 1000000000)
        << "the longest reclaim pass, in nanoseconds; the slowest command took "
        << slowest_us.load() << " us";
  }
  TbFreeJava();
  EXPECT_EQ(TbJavaEnv::Live(), 0);
}

// A service destroyed while no memory can be had releases what it holds
// and reports what it can, without ending the process.
TEST(ReclaimTest, DestructionWithoutMemoryEndsNothing) {
  ASSERT_TRUE(tbtest::StartTestVm());
  const int64_t refs_before = TbGlobalRefCount();
  auto* service = new TbJavaEnv;
  ASSERT_EQ(service->LoadClass(kPlain, "Basic"), 1);
  service->BecomeService("starved");
  tb_allocations_fail = true;
  delete service;
  tb_allocations_fail = false;
  EXPECT_EQ(TbGlobalRefCount(), refs_before);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  ASSERT_EQ(InitService("basic", kPlain + "Basic"), 1);
  tb_allocations_fail = true;
  EnvList.RemoveAll();
  tb_allocations_fail = false;
  EnvList.RemoveAll();
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(TbGlobalRefCount(), refs_before);
}

}  // namespace
