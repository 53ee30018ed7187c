// A reclaim pass against the calls that pin what it would destroy. At each
// step of the pass in turn: the pass runs on a thread of its own and is
// held at one of its steps (an allocation or a heavy fence), while the
// pinning thread lets go there, in each of the ways a call lets go; and in
// rounds of calls that end while a change's pass runs, wherever it is.
// Whatever the step, the object is destroyed by the time no call pins it and
// every pass has returned, and never while a call pins it. Without a VM.

#include <dlfcn.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/threads/call_scope.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_state.h"
#include "tests/jvm_env.h"

namespace {

// The steps of the pass under test. A thread counts its steps while
// `counting` is set; the one numbered `at` waits until the test releases it.
thread_local bool counting = false;

struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  int at = 0;             // the step to hold at; 0: none
  int taken = 0;          // steps counted so far
  bool holding = false;   // the pass waits at step `at`
  bool released = false;  // ... and may go on
};
Hold hold;

void Step() {
  if (!counting) return;
  counting = false;  // what the wait allocates is no step
  {
    std::unique_lock<std::mutex> guard(hold.lock);
    if (++hold.taken == hold.at) {
      hold.holding = true;
      hold.changed.notify_all();
      hold.changed.wait(guard, [] { return hold.released; });
    }
  }
  counting = true;
}

}  // namespace

// Each allocation is a step of a counting thread. Out of line, as the
// deletes are, so that the compiler pairs none of them with the malloc and
// free inside.
__attribute__((noinline)) void* operator new(size_t size) {
  Step();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  Step();
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}

// So is each heavy fence (the library's membarrier system call). Every other
// system call is handed on as it came. Not instrumented: it reads the
// arguments that the caller may not have passed, from registers and the
// caller's frame.
using Syscall = long (*)(long, ...);
Syscall real_syscall = nullptr;  // read and written with __atomic builtins

extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) long syscall(
    long number, ...) noexcept {
  va_list list;
  va_start(list, number);
  long args[6];
  for (long& arg : args) arg = va_arg(list, long);
  va_end(list);
  if (number == SYS_membarrier && args[0] == MEMBARRIER_CMD_PRIVATE_EXPEDITED) Step();
  Syscall real = __atomic_load_n(&real_syscall, __ATOMIC_ACQUIRE);
  if (real == nullptr) {
    real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    __atomic_store_n(&real_syscall, real, __ATOMIC_RELEASE);
  }
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// An object retired for the test. The test keeps its memory: destruction
// only records that it came, and whether a call still pinned the object
// then.
struct Tracked {
  std::atomic<int> pins{0};  // calls that pin it; counted down before a pin is let go
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_while_pinned{false};
};

void DestroyTracked(void* const* objects, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    auto* tracked = static_cast<Tracked*>(objects[i]);
    if (tracked->pins.load() > 0) tracked->destroyed_while_pinned = true;
    tracked->destroyed = true;
  }
}

// Every object of the process, alive until it ends: a pass may come upon
// one that an earlier case left retired.
Tracked& NewTracked() {
  static std::mutex lock;
  static std::deque<Tracked> all;
  std::lock_guard<std::mutex> guard(lock);
  return all.emplace_back();
}

// A one-shot signal between two threads.
class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    set_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return set_; });
  }
  bool WaitFor(milliseconds time) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, time, [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// How the pinning call lets go of the object.
enum class LetGo {
  kEndCall,       // its call ends
  kEndInnerCall,  // a call nested in it ends; the pinning call ends later
  kEndThread,     // its call ends and the thread with it
  // Its call ends as a call on another thread, which found the object
  // before it was retired, pins it only now; that call ends after the pass.
  kEndCallAsALateCallPins,
};

// A way of letting go, as the test names it.
struct Way {
  LetGo how;
  const char* name;  // of the test case
  const char* what;  // of the case in a failure
};
const Way kWays[] = {
    {LetGo::kEndCall, "EndCall", "the pinning call ends"},
    {LetGo::kEndInnerCall, "EndInnerCall", "a call nested in the pinning call ends"},
    {LetGo::kEndThread, "EndThread", "the pinning call and its thread end"},
    {LetGo::kEndCallAsALateCallPins, "EndCallAsALateCallPins",
     "the pinning call ends as a late call pins"},
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// A thread whose call pins `tracked` once told to, until told to let go.
// The thread's state is made before: pinning takes no lock.
class PinningCall {
 public:
  PinningCall(Tracked& tracked, LetGo how) : tracked_(tracked), how_(how) {
    started_ = pthread_create(&thread_, nullptr, &PinningCall::Run, this) == 0;
    if (started_) ready_.Wait();
  }
  ~PinningCall() { Finish(); }
  bool started() const { return started_; }

  // Opens the call and pins the object; returns once it is pinned.
  void Pin() {
    pin_.Set();
    pinned_.Wait();
  }
  // Lets go as `how` says; true when that is done within `time` (else it
  // waits for a lock of the held pass, and is done once the pass goes on).
  // A thread that ends is done once its state is gone.
  bool LetGoWithin(milliseconds time) {
    let_go_.Set();
    if (how_ != LetGo::kEndThread) return done_.WaitFor(time);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    const long ns = deadline.tv_nsec + static_cast<long>(time.count()) * 1000000;
    deadline.tv_sec += ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;
    joined_ = pthread_timedjoin_np(thread_, nullptr, &deadline) == 0;
    return joined_;
  }
  // Ends what is still open, and the thread.
  void Finish() {
    if (!started_) return;
    pin_.Set();
    let_go_.Set();
    end_outer_.Set();
    if (!joined_) pthread_join(thread_, nullptr);
    joined_ = true;
  }

 private:
  static void* Run(void* self) {
    static_cast<PinningCall*>(self)->Call();
    return nullptr;
  }
  void Call() {
    EXPECT_NE(TbOwnThreadState(), nullptr);
    ready_.Set();
    pin_.Wait();
    {
      TbCallScope outer;
      EXPECT_TRUE(outer.ok());
      if (outer.ok()) {
        ++tracked_.pins;
        TbPin(outer.frame().pins[0], &tracked_);
      }
      pinned_.Set();
      let_go_.Wait();
      if (how_ == LetGo::kEndInnerCall) {
        {
          TbCallScope inner;
          EXPECT_TRUE(inner.ok());
        }
        done_.Set();
        end_outer_.Wait();
      }
      if (outer.ok()) --tracked_.pins;
    }
    done_.Set();
    // A thread that ends now takes its state with it.
    if (how_ != LetGo::kEndThread) end_outer_.Wait();
  }

  Tracked& tracked_;
  const LetGo how_;
  Signal ready_, pin_, pinned_, let_go_, done_, end_outer_;
  pthread_t thread_;
  bool started_ = false;
  bool joined_ = false;
};

// A thread that retires `tracked` and asks for a pass, as a change outside
// any call does, holding the pass at its step `at` (none when the pass has
// fewer steps).
class HeldPass {
 public:
  HeldPass(Tracked& tracked, int at) {
    {
      std::lock_guard<std::mutex> guard(hold.lock);
      hold.at = at;
      hold.taken = 0;
      hold.holding = false;
      hold.released = false;
    }
    std::unique_ptr<TbRetired> record = TbPrepareRetire(&tracked, &DestroyTracked);
    thread_ = std::thread([this, record = std::move(record)]() mutable {
      TbRetire(std::move(record));
      counting = true;
      TbRequestReclaim();
      counting = false;
      returned_.Set();
    });
  }
  ~HeldPass() { Release(); }

  // Whether the pass waits at its step, or returned without reaching it.
  bool HeldOrReturned() {
    std::unique_lock<std::mutex> guard(hold.lock);
    for (;;) {
      if (hold.holding) return true;
      guard.unlock();
      if (returned_.WaitFor(milliseconds(1))) return false;
      guard.lock();
    }
  }
  // Lets the pass go on and waits until it returns.
  void Release() {
    {
      std::lock_guard<std::mutex> guard(hold.lock);
      hold.released = true;
      hold.changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  Signal returned_;
  std::thread thread_;
};

// Makes the states of `count` threads that live at once.
void MakeStatesAtOnce(int count) {
  std::mutex lock;
  std::condition_variable changed;
  int made = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      EXPECT_NE(TbOwnThreadState(), nullptr);
      std::unique_lock<std::mutex> guard(lock);
      ++made;
      changed.notify_all();
      changed.wait(guard, [&] { return made == count; });
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// At each step of a pass in turn, one way of letting go: the object goes by
// the time nothing pins it and every pass returned, never before, and the
// registry of thread states is as it was.
class ReclaimPassTest : public ::testing::TestWithParam<Way> {};

TEST_P(ReclaimPassTest, RetiredObjectGoesOnceNothingPinsItWhereverThePassWas) {
  tbtest::Watchdog watchdog("passes held at each step", 100);
  const LetGo how = GetParam().how;
  bool reached = true;
  for (int step = 1; reached && step <= 64; ++step) {
    SCOPED_TRACE(std::string(GetParam().what) + " while the pass is at its step " +
                 std::to_string(step));
    Tracked& tracked = NewTracked();
    {
      const bool late_call = how == LetGo::kEndCallAsALateCallPins;
      PinningCall call(tracked, late_call ? LetGo::kEndCall : how);
      PinningCall late(tracked, LetGo::kEndCall);
      ASSERT_TRUE(call.started() && late.started());
      call.Pin();
      HeldPass pass(tracked, step);
      reached = pass.HeldOrReturned();
      if (late_call) late.Pin();
      // Let go while the pass waits (or after it returned, once the step is
      // beyond its last one); a thread that needs a lock the pass holds
      // finishes once it goes on.
      call.LetGoWithin(milliseconds(reached ? 200 : 5000));
      pass.Release();
      EXPECT_FALSE(tracked.destroyed_while_pinned);
      late.Finish();
    }
    EXPECT_TRUE(tracked.destroyed) << "retired objects left: " << TbRetiredCount();
    EXPECT_FALSE(tracked.destroyed_while_pinned);
    // States are made as before, several at once, each in a slot of the
    // registry's memory: more than the case's threads freed.
    MakeStatesAtOnce(4);
    // What this case left behind does not count in the next one.
    TbReclaim();
    ASSERT_EQ(TbRetiredCount(), 0u);
  }
  EXPECT_FALSE(reached) << "the pass has more steps than the test holds it at";
}

INSTANTIATE_TEST_SUITE_P(EachWayOfLettingGo, ReclaimPassTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

}  // namespace

namespace {

// Threads that meet at each phase of a round.
class Rendezvous {
 public:
  explicit Rendezvous(int threads) : threads_(threads) {}
  void Meet() {
    std::unique_lock<std::mutex> guard(lock_);
    const long round = round_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return;
    }
    changed_.wait(guard, [&] { return round_ != round; });
  }

 private:
  const int threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;  // guarded by lock_
  long round_ = 0;   // guarded by lock_
};

// Rounds of calls that find an object through a published pointer, pinned
// as the registry's lookups pin (pin, then check that it is still
// published), and end, some after a call nested in them, while a change
// publishes a new object and retires the old one, whose pass then meets the
// calls' ends at any of its steps. No call sees an object it holds
// destroyed, and at the end of each round, with every call ended and every
// pass returned, nothing retired is left.
TEST(ReclaimChurnTest, RetiredObjectGoesOnceTheCallsThatPinItEnd) {
  tbtest::Watchdog watchdog("rounds of calls and changes", 100);
  constexpr int kCallers = 4;
  // When a pass's marks could come before its put-back, one round in 50 to
  // 300 left its object retired; the checkers' rounds take longer.
  constexpr int kRounds = kSanitized ? 1000 : 5000;
  std::atomic<Tracked*> published{&NewTracked()};
  std::atomic<long> seen_destroyed{0};
  int rounds_left_retired = 0;  // written by the changer only
  Rendezvous all(kCallers + 1);
  std::vector<std::thread> threads;
  for (int caller = 0; caller < kCallers; ++caller) {
    threads.emplace_back([&, caller] {
      std::minstd_rand random(static_cast<unsigned>(caller) + 1);
      for (int round = 0; round < kRounds; ++round) {
        {
          TbCallScope call;
          EXPECT_TRUE(call.ok());
          Tracked* found;
          do {
            found = published.load(std::memory_order_acquire);
            TbPin(call.frame().pins[0], found);
          } while (published.load(std::memory_order_acquire) != found);
          all.Meet();  // every call pins; the change begins
          // The ends of the calls spread over the change's pass.
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::nanoseconds(random() % 30000);
          while (std::chrono::steady_clock::now() < until) {
          }
          if (found->destroyed) ++seen_destroyed;
          if (random() % 2 == 0) {
            TbCallScope inner;
            EXPECT_TRUE(inner.ok());
          }
          if (found->destroyed) ++seen_destroyed;
        }
        all.Meet();  // every call ended
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<TbRetired> record = TbPrepareRetire(nullptr, &DestroyTracked);
      all.Meet();
      record->object = published.exchange(&NewTracked(), std::memory_order_acq_rel);
      TbRetire(std::move(record));
      TbRequestReclaim();
      all.Meet();
      if (TbRetiredCount() != 0) {
        ++rounds_left_retired;
        TbReclaim();  // for the next round
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen_destroyed.load(), 0);
  EXPECT_EQ(rounds_left_retired, 0) << "of " << kRounds << " rounds";
}

}  // namespace
