#include "foundation/task.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TB_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TB_UNDER_TSAN 1
#endif
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(10);

// What the tasks of a test did, in order, from any thread. Outlives them.
class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  bool Has(const std::string& event) { return Count(event) > 0; }
  // Waits (generously) until `event` has been added; false if it never was.
  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

enum class Body {
  kReturn42,     // returns 42
  kThrowBoom,    // throws std::runtime_error("boom")
  kThrowInt,     // throws 7
  kExitThread,   // ends its thread with pthread_exit
  kWaitForGo,    // returns 42 once "go" is in the journal
  kBlock,        // sleeps for ever in a blocking call that is a cancellation point
  kPoll,         // loops for ever through a cancellation point that does not block
  kPollAndMark,  // as kPoll, with a guard whose destructor takes 300 ms
  kSpinAsync,    // computes for ever with asynchronous cancellation on
  kAllocate,     // allocates for ever, reaching a cancellation point every 300 ms
  kBlockOnLock,  // waits for `contested`, which is no cancellation point, returns 1
  kKillSelf,     // calls Kill() on its own task
  kRecordMask,   // records which of SIGINT and SIGTERM its thread blocks
};

enum class Init { kAgree, kRefuse, kThrow };

// Records "unwound" when the body's stack is unwound, after a pause that
// makes the clean-up of a killed thread outlast Kill's own wait. The pause is
// a cancellation point, so it runs with cancellation disabled.
struct UnwindMark {
  Journal& journal;
  ~UnwindMark() {
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    std::this_thread::sleep_for(milliseconds(300));
    journal.Add("unwound");
    pthread_setcancelstate(previous, nullptr);
  }
};

// Held by a test while a kBlockOnLock body waits for it.
std::mutex contested;

// A computation that reaches no cancellation point, made cancellable the
// one safe way: asynchronous cancellation in a function of its own that
// allocates nothing, takes no lock and holds nothing with a destructor.
// ThreadSanitizer gives each function it instruments an unwind clean-up of
// its own, which a cancellation between two calls cannot pass, so it keeps
// out of this one.
[[noreturn]] __attribute__((noinline, no_sanitize("thread"))) void SpinCancellably() {
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
  for (;;) __asm__ __volatile__("");
}

// Allocates and frees blocks too large for the allocator's per-thread cache,
// so that every call takes the allocator's lock, for `duration`. Reaches no
// cancellation point.
void AllocateFor(milliseconds duration) {
  const auto end = steady_clock::now() + duration;
  size_t size = 2048;
  void* blocks[32];
  while (steady_clock::now() < end) {
    for (void*& block : blocks) {
      block = malloc(size);
      __asm__ __volatile__("" : : "r"(block) : "memory");  // keeps the call
      size = size % 60000 + 1531;
    }
    for (void* block : blocks) free(block);
  }
}

// A task that records each hook in a journal.
class ProbeTask : public TbTask {
 public:
  ProbeTask(Journal& journal, Body body, Init init = Init::kAgree)
      : journal_(journal), body_(body), init_(init) {}
  // As every derived destructor must: no hook of this class may run once
  // its destruction has begun.
  ~ProbeTask() override {
    StopThread();
    journal_.Add("destroyed");
  }

  // REQUIRES: the task is idle.
  void set_body(Body body) { body_ = body; }
  void set_hold_cleanup(bool hold) { hold_cleanup_ = hold; }
  int result() const { return result_; }
  // The thread recorded by OnInit; 0 when idle.
  pthread_t thread_id() {
    TbLock<TbMutex> guard(state_lock_);
    return thread_id_;
  }
  // True once destruction has begun, so that no hook will start.
  bool stopping() {
    TbLock<TbMutex> guard(state_lock_);
    return stopping_;
  }
  static TbMutex& StartLock() { return ProtectUnixSignalFunc; }

  int Execute() override {
    // Nothing of the task is read after "execute": a test may destroy the
    // task as soon as it sees it.
    const Body body = body_;
    Journal& journal = journal_;
    journal.Add("execute");
    switch (body) {
      case Body::kReturn42:
        return 42;
      case Body::kThrowBoom:
        throw std::runtime_error("boom");
      case Body::kThrowInt:
        throw 7;
      case Body::kExitThread:
        pthread_exit(nullptr);
      case Body::kWaitForGo:
        journal.WaitFor("go");
        return 42;
      case Body::kBlock:
        for (;;) pause();
      case Body::kPoll:
        for (;;) {
          pthread_testcancel();
          sched_yield();
        }
      case Body::kPollAndMark: {
        UnwindMark mark{journal};
        for (;;) {
          pthread_testcancel();
          sched_yield();
        }
      }
      case Body::kSpinAsync:
        SpinCancellably();
      case Body::kAllocate:
        for (;;) {
          AllocateFor(milliseconds(300));
          pthread_testcancel();
        }
      case Body::kBlockOnLock:
        contested.lock();
        contested.unlock();
        return 1;
      case Body::kKillSelf:
        Kill();
        journal.Add("after kill");
        return 1;
      case Body::kRecordMask: {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        if (sigismember(&mask, SIGINT) == 1) journal.Add("SIGINT blocked");
        if (sigismember(&mask, SIGTERM) == 1) journal.Add("SIGTERM blocked");
        return 0;
      }
    }
    return -1;
  }
  void OnException(std::string text) override { journal_.Add("exception:" + text); }
  bool OnInit() override {
    journal_.Add("init");
    const bool recorded = TbTask::OnInit();
    if (init_ == Init::kThrow) throw std::runtime_error("init failed");
    return recorded && init_ == Init::kAgree;
  }
  void OnCleanup() override {
    if (hold_cleanup_) {
      journal_.Add("cleanup begins");
      journal_.WaitFor("go");  // a cancellation point
    }
    journal_.Add("cleanup");
    TbTask::OnCleanup();  // may delete this: nothing after it
  }

 private:
  Journal& journal_;
  Body body_;
  const Init init_;
  bool hold_cleanup_ = false;
};

// Waits (generously) until the task's thread has finished its clean-up.
bool WaitUntilIdle(TbTask& task) {
  const auto deadline = steady_clock::now() + kPatience;
  while (task.IsThreadRunning()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

std::vector<std::string> Exceptions(Journal& journal) {
  std::vector<std::string> found;
  for (const std::string& event : journal.Events()) {
    if (event.rfind("exception:", 0) == 0) found.push_back(event);
  }
  return found;
}

// ---------------------------------------------------------------------------
// One run, inline and in a thread.

struct RunCase {
  const char* name;
  Body body;
  Init init;
  std::vector<std::string> events;
  int result;
};

// clang-format off
const RunCase kRunCases[] = {
    {"returns", Body::kReturn42, Init::kAgree, {"init", "execute", "cleanup"}, 42},
    {"throws std::exception", Body::kThrowBoom, Init::kAgree,
     {"init", "execute", "exception:boom", "cleanup"}, 0},
    {"throws an int", Body::kThrowInt, Init::kAgree, {"init", "execute", "exception:", "cleanup"}, 0},
    {"OnInit refuses", Body::kReturn42, Init::kRefuse, {"init", "cleanup"}, 0},
    {"OnInit throws", Body::kReturn42, Init::kThrow, {"init", "exception:init failed", "cleanup"}, 0},
};
// clang-format on

TEST(TbTaskTest, InlineRunBracketsTheBody) {
  for (const RunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    ProbeTask task(journal, c.body, c.init);
    EXPECT_TRUE(task.Run(true, false));
    EXPECT_EQ(journal.Events(), c.events);
    EXPECT_EQ(task.result(), c.result);
    EXPECT_FALSE(task.IsThreadRunning());
  }
}

TEST(TbTaskTest, ThreadedRunBracketsTheBody) {
  std::vector<RunCase> cases(std::begin(kRunCases), std::end(kRunCases));
  // An end of the thread that nobody asked for is reported like an exception.
  cases.push_back({"thread exits",
                   Body::kExitThread,
                   Init::kAgree,
                   {"init", "execute", "exception:", "cleanup"},
                   0});
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    ProbeTask task(journal, c.body, c.init);
    ASSERT_TRUE(task.Run(false, false));
    ASSERT_TRUE(journal.WaitFor("cleanup"));
    ASSERT_TRUE(WaitUntilIdle(task));
    EXPECT_EQ(journal.Events(), c.events);
    EXPECT_EQ(task.result(), c.result);
  }
  EXPECT_TRUE(TbTask::SignalManagementInitialized);
}

TEST(TbTaskTest, TaskRunsAgainOnceIdle) {
  Journal journal;
  ProbeTask task(journal, Body::kReturn42);
  for (bool run_inline : {false, true, false}) {
    ASSERT_TRUE(task.Run(run_inline, false));
    ASSERT_TRUE(WaitUntilIdle(task));
  }
  EXPECT_EQ(journal.Count("execute"), 3);
  EXPECT_EQ(journal.Count("cleanup"), 3);
}

TEST(TbTaskTest, RunOnRunningTaskStartsNothing) {
  Journal journal;
  ProbeTask task(journal, Body::kWaitForGo);
  ASSERT_TRUE(task.Run(false, false));
  EXPECT_TRUE(task.IsThreadRunning());
  ASSERT_TRUE(journal.WaitFor("execute"));
  EXPECT_TRUE(task.Run(false, false));
  EXPECT_FALSE(task.Run(true, false));
  journal.Add("go");
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(journal.Count("init"), 1);
  EXPECT_EQ(journal.Count("execute"), 1);
  EXPECT_EQ(journal.Count("cleanup"), 1);
}

TEST(TbTaskTest, ConcurrentRunsStartOneThread) {
  Journal journal;
  ProbeTask task(journal, Body::kWaitForGo);
  constexpr int kCallers = 8;
  std::atomic<int> ready{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      ++ready;
      while (ready.load() < kCallers) {
      }
      if (task.Run(false, false)) ++started;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(started.load(), kCallers);  // every caller sees a running thread
  journal.Add("go");
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(journal.Count("execute"), 1);
}

// ---------------------------------------------------------------------------
// Deleting when finished.

TEST(TbTaskTest, InlineRunDeletesBeforeReturning) {
  Journal journal;
  auto* task = new ProbeTask(journal, Body::kReturn42);
  EXPECT_TRUE(task->Run(true, true));
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"init", "execute", "cleanup", "destroyed"}));
}

TEST(TbTaskTest, ThreadedRunDeletesInTaskThread) {
  Journal journal;
  auto* task = new ProbeTask(journal, Body::kWaitForGo);
  ASSERT_TRUE(task->Run(false, true));
  ASSERT_TRUE(journal.WaitFor("execute"));
  EXPECT_FALSE(journal.Has("destroyed"));
  journal.Add("go");
  // The destructor runs on the task thread and must not wait for itself.
  ASSERT_TRUE(journal.WaitFor("destroyed"));
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"init", "execute", "go", "cleanup", "destroyed"}));
}

// ---------------------------------------------------------------------------
// Kill.

TEST(TbTaskTest, KillOnIdleTaskDoesNothing) {
  Journal journal;
  ProbeTask task(journal, Body::kReturn42);
  task.Kill();
  ASSERT_TRUE(task.Run(true, false));
  task.Kill();
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init", "execute", "cleanup"}));
  // A kill that found nothing to end must not swallow a later report.
  task.set_body(Body::kExitThread);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(Exceptions(journal), std::vector<std::string>{"exception:"});
}

TEST(TbTaskTest, KillBeforeOnInitDoesNothing) {
  Journal journal;
  ProbeTask task(journal, Body::kReturn42);
  {
    // Every task thread takes this lock before its hooks: hold it so that
    // the thread is sure not to have reached OnInit.
    TbLock<TbMutex> hold(ProbeTask::StartLock());
    ASSERT_TRUE(task.Run(false, false));
    task.Kill();
  }
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init", "execute", "cleanup"}));
  EXPECT_EQ(task.result(), 42);
}

struct KillCase {
  const char* name;
  Body body;
  // Why the case cannot run under ThreadSanitizer, or null.
  const char* not_under_tsan;
};

const KillCase kKillCases[] = {
    {"BlockedInCancellationPoint", Body::kBlock,
     // Its runtime has no unwind clean-ups: a cancellation inside one of its
     // intercepted blocking calls leaves it believing the thread is still in
     // that call, so it ignores the thread's later locking and reports races.
     "ThreadSanitizer loses track of a thread cancelled inside an intercepted call"},
    {"PollingCancellationPoint", Body::kPoll, nullptr},
    {"ComputingWithAsynchronousCancellation", Body::kSpinAsync, nullptr},
};

class TbTaskKillTest : public ::testing::TestWithParam<KillCase> {};

// Kills a task whose body never returns and checks the visible effects: one
// OnCleanup, no OnException, and a task that can run again.
TEST_P(TbTaskKillTest, KillEndsBodyOnceWithoutReport) {
#ifdef TB_UNDER_TSAN
  if (GetParam().not_under_tsan != nullptr) GTEST_SKIP() << GetParam().not_under_tsan;
#endif
  std::unique_lock<std::mutex> hold(contested);
  Journal journal;
  auto* task = new ProbeTask(journal, GetParam().body);
  // Servers commonly block every signal in their threads; a task thread
  // inherits that mask and must still be cancellable.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const bool started = task->Run(false, false);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(journal.WaitFor("execute"));
  task->Kill();
  ASSERT_TRUE(journal.WaitFor("cleanup"));
  ASSERT_TRUE(WaitUntilIdle(*task));
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init", "execute", "cleanup"}));
  hold.unlock();

  task->set_body(Body::kReturn42);
  ASSERT_TRUE(task->Run(false, false));
  ASSERT_TRUE(WaitUntilIdle(*task));
  EXPECT_EQ(task->result(), 42);
  delete task;
  EXPECT_EQ(journal.Count("cleanup"), 2);
  EXPECT_TRUE(Exceptions(journal).empty());
}

INSTANTIATE_TEST_SUITE_P(Bodies, TbTaskKillTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return std::string(info.param.name);
                         });

std::atomic<int> java_vm_signals{0};

TEST(TbTaskTest, KillUsesNoSignalOfTheJavaVm) {
  // The signals that a Java VM in the process keeps even with -Xrs: stand-in
  // handlers count what reaches them and must stay installed.
  const int kVmSignals[] = {SIGILL, SIGBUS, SIGFPE, SIGSEGV, SIGUSR2, SIGPIPE, SIGXFSZ};
  struct sigaction counting = {};
  counting.sa_handler = [](int) { ++java_vm_signals; };
  sigemptyset(&counting.sa_mask);
  struct sigaction saved[std::size(kVmSignals)];
  for (size_t i = 0; i < std::size(kVmSignals); ++i) {
    ASSERT_EQ(sigaction(kVmSignals[i], &counting, &saved[i]), 0);
  }
  Journal journal;
  {
    ProbeTask busy(journal, Body::kSpinAsync);
    ASSERT_TRUE(busy.Run(false, false));
    ASSERT_TRUE(journal.WaitFor("execute"));
    busy.Kill();
    ASSERT_TRUE(WaitUntilIdle(busy));
  }
  EXPECT_EQ(java_vm_signals.load(), 0);
  for (size_t i = 0; i < std::size(kVmSignals); ++i) {
    struct sigaction now;
    sigaction(kVmSignals[i], &saved[i], &now);
    EXPECT_EQ(now.sa_handler, counting.sa_handler) << "signal " << kVmSignals[i];
  }
}

// A body that reaches no cancellation point is never cut off: Kill returns
// after its wait with the body still there, and the body goes on to return
// normally once it can.
TEST(TbTaskTest, KillLeavesBodyWithoutCancellationPointRunning) {
  std::unique_lock<std::mutex> hold(contested);
  Journal journal;
  ProbeTask task(journal, Body::kBlockOnLock);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(journal.WaitFor("execute"));
  task.Kill();
  EXPECT_TRUE(task.IsThreadRunning());
  EXPECT_FALSE(journal.Has("cleanup"));
  hold.unlock();
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(task.result(), 1);
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init", "execute", "cleanup"}));
}

// Exit codes of the child in KilledAllocatingBodyLeavesAllocatorUsable.
enum AllocatorChildResult {
  kAllocatorChildPassed = 0,
  kAllocatorChildNotStarted = 20,
  kAllocatorChildNotIdle = 21,
  kAllocatorChildWrongHooks = 22,
};

// A body killed while it allocates must not leave the allocator's lock held.
// In a child of its own, with one allocator arena for every thread (as hosts
// of a Java VM often set), so that a lock left held blocks the next
// allocation anywhere, and with an alarm that ends the child if it hangs.
TEST(TbTaskTest, KilledAllocatingBodyLeavesAllocatorUsable) {
  constexpr int kRounds = 10;
  constexpr unsigned kChildSeconds = 25;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mallopt(M_ARENA_MAX, 1);
    alarm(kChildSeconds);
    for (int round = 0; round < kRounds; ++round) {
      Journal journal;
      auto* task = new ProbeTask(journal, Body::kAllocate);
      if (!task->Run(false, false) || !journal.WaitFor("execute")) {
        _exit(kAllocatorChildNotStarted);
      }
      std::this_thread::sleep_for(milliseconds(10 * (round % 5)));
      task->Kill();
      if (!WaitUntilIdle(*task)) _exit(kAllocatorChildNotIdle);
      delete task;
      for (int i = 0; i < 64; ++i) {
        void* block = calloc(1, 4096 + 512 * i);
        __asm__ __volatile__("" : : "r"(block) : "memory");
        free(block);
      }
      if (journal.Count("cleanup") != 1 || !Exceptions(journal).empty()) {
        _exit(kAllocatorChildWrongHooks);
      }
    }
    _exit(kAllocatorChildPassed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      << "the child hung: a killed body left a lock of the allocator held";
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), kAllocatorChildNotIdle)
      << "a killed task never finished its clean-up: an allocation there blocked";
  EXPECT_EQ(WEXITSTATUS(status), kAllocatorChildPassed);
}

// The disposition of every signal that has one.
std::vector<std::string> Dispositions() {
  std::vector<std::string> found;
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0) continue;
    const void* handler = (current.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<const void*>(current.sa_sigaction)
                              : reinterpret_cast<const void*>(current.sa_handler);
    found.push_back(std::to_string(signal) + ":" +
                    std::to_string(reinterpret_cast<uintptr_t>(handler)));
  }
  return found;
}

TEST(TbTaskTest, TasksAndKillInstallNoSignalHandler) {
  const std::vector<std::string> before = Dispositions();
  Journal journal;
  ProbeTask task(journal, Body::kPoll);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(journal.WaitFor("execute"));
  task.Kill();
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(Dispositions(), before);
}

TEST(TbTaskTest, KillFromOwnBodyEndsIt) {
  Journal journal;
  ProbeTask task(journal, Body::kKillSelf);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(journal.WaitFor("cleanup"));
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"init", "execute", "cleanup"}));
}

TEST(TbTaskTest, KillAfterBodyLetsCleanupFinish) {
  Journal journal;
  ProbeTask task(journal, Body::kReturn42);
  task.set_hold_cleanup(true);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(journal.WaitFor("cleanup begins"));
  task.Kill();  // the body is over: the clean-up waiting in OnCleanup goes on
  journal.Add("go");
  ASSERT_TRUE(journal.WaitFor("cleanup"));
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(task.result(), 42);
  EXPECT_TRUE(Exceptions(journal).empty());

  // The kill that came too late must not hide the next run's unexpected end.
  task.set_hold_cleanup(false);
  task.set_body(Body::kExitThread);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(WaitUntilIdle(task));
  EXPECT_EQ(Exceptions(journal), std::vector<std::string>{"exception:"});
}

// ---------------------------------------------------------------------------
// Destroying a task whose thread runs.

TEST(TbTaskTest, DestructorEndsRunningThreadAndWaitsForItsCleanup) {
  Journal journal;
  auto* task = new ProbeTask(journal, Body::kPollAndMark);
  ASSERT_TRUE(task->Run(false, false));
  ASSERT_TRUE(journal.WaitFor("execute"));
  delete task;
  // The body's stack was unwound (slower than Kill's own wait) and the
  // task's own clean-up ran before the destructor went on; a thread still
  // unwinding would touch freed memory.
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"init", "execute", "unwound", "cleanup", "destroyed"}));
}

// A body that reaches no cancellation point cannot be ended: the destructor
// waits for it, however long it takes.
TEST(TbTaskTest, DestructorWaitsForBodyWithoutCancellationPoint) {
  std::unique_lock<std::mutex> hold(contested);
  Journal journal;
  auto* task = new ProbeTask(journal, Body::kBlockOnLock);
  ASSERT_TRUE(task->Run(false, false));
  ASSERT_TRUE(journal.WaitFor("execute"));
  std::atomic<bool> deleted{false};
  std::thread deleter([task, &deleted] {
    delete task;
    deleted = true;
  });
  std::this_thread::sleep_for(milliseconds(500));  // well past Kill's own wait
  EXPECT_FALSE(deleted.load());
  EXPECT_FALSE(journal.Has("cleanup"));
  hold.unlock();
  deleter.join();
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"init", "execute", "cleanup", "destroyed"}));
}

TEST(TbTaskTest, DestructorStopsThreadThatHasNotStarted) {
  Journal journal;
  auto* task = new ProbeTask(journal, Body::kReturn42);
  std::thread deleter;
  {
    // Every task thread takes this lock before its hooks: hold it so that
    // the thread cannot decide before the destructor has begun.
    TbLock<TbMutex> hold(ProbeTask::StartLock());
    ASSERT_TRUE(task->Run(false, false));
    deleter = std::thread([task] { delete task; });
    // The destructor cannot return while the lock is held: it waits for
    // the thread.
    const auto deadline = steady_clock::now() + kPatience;
    while (!task->stopping()) {
      ASSERT_LT(steady_clock::now(), deadline);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  deleter.join();  // returns once the thread has finished its clean-up
  EXPECT_EQ(journal.Events(), std::vector<std::string>{"destroyed"});
}

// A task deleted at once after Run, while its thread is starting: either the
// body runs wholly before the task is destroyed, or none of the hooks runs.
// The destroying thread and the starting one must agree on which, or the
// thread calls into a half-destroyed task (a pure virtual call).
TEST(TbTaskTest, DeleteRightAfterRunRacesNoHook) {
  constexpr int kRounds = 4000;
  std::minstd_rand random(20240613);
  int bodies_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    Journal journal;
    auto* task = new ProbeTask(journal, Body::kReturn42);
    ASSERT_TRUE(task->Run(false, false));
    const auto until = steady_clock::now() + std::chrono::microseconds(random() % 121);
    while (steady_clock::now() < until) {
    }
    delete task;
    const std::vector<std::string> events = journal.Events();
    if (events.size() > 1) ++bodies_run;
    ASSERT_TRUE(events == std::vector<std::string>{"destroyed"} ||
                events == (std::vector<std::string>{"init", "execute", "cleanup", "destroyed"}))
        << "round " << round << ": " << ::testing::PrintToString(events);
  }
  // Both outcomes should be common; the count is informational.
  RecordProperty("bodies_run", bodies_run);
}

// ---------------------------------------------------------------------------
// The task thread itself.

TEST(TbTaskTest, TaskThreadBlocksInterruptAndTermination) {
  // The starting thread blocks neither.
  sigset_t none, previous;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  Journal journal;
  ProbeTask task(journal, Body::kRecordMask);
  ASSERT_TRUE(task.Run(false, false));
  ASSERT_TRUE(WaitUntilIdle(task));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(journal.Has("SIGINT blocked"));
  EXPECT_TRUE(journal.Has("SIGTERM blocked"));
}

// Exit codes of the child in FailedThreadCreationStartsNothing.
enum ChildResult {
  kChildPassed = 0,
  kChildCouldNotLimit = 10,
  kChildThreadStarted = 11,
  kChildStillRunning = 12,
  kChildInlineFailed = 13,
};

TEST(TbTaskTest, FailedThreadCreationStartsNothing) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No new thread may exist for this process: the limit counts the
    // processes of the user, so become a user that has none (root ignores it).
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(kChildCouldNotLimit);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(kChildCouldNotLimit);
    pthread_t probe;
    if (pthread_create(
            &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      _exit(kChildCouldNotLimit);
    }
    Journal journal;
    ProbeTask task(journal, Body::kReturn42);
    if (task.Run(false, false)) _exit(kChildThreadStarted);
    if (task.IsThreadRunning()) _exit(kChildStillRunning);
    if (!task.Run(true, false) || task.result() != 42) _exit(kChildInlineFailed);
    _exit(kChildPassed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kChildCouldNotLimit) {
    GTEST_SKIP() << "thread creation could not be made to fail here";
  }
  EXPECT_EQ(WEXITSTATUS(status), kChildPassed);
}

}  // namespace
