/*
 * Exercises TbEvent and TbSemaphore with real threads and real timeouts. The event tests rest on
 * one contract: Lock returns 0 when the event is signalled and -3 when the time runs out, and in
 * both cases the caller holds the mutex until Unlock. The Inside methods are therefore called
 * between Lock and Unlock, while Signal, Reset and IsSignaled are called by threads that do not
 * hold the mutex. Results that helper threads store in plain variables are read only after join.
 */
#include "foundation/event.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// True when Signal from another thread completes within a short while, that
// is when nobody holds the event's mutex. A blocked Signal is let through by
// the caller's Unlock; `signal_done` tells when.
bool SignalCompletesPromptly(TbEvent& event, std::thread* signaller,
                             std::atomic<bool>* signal_done) {
  *signaller = std::thread([&event, signal_done] {
    event.Signal(1);
    *signal_done = true;
  });
  // Polls for at most 20 x 10 ms = 200 ms. On false the thread is still blocked in Signal, so the
  // caller must Unlock and then join it before the event and the flag go out of scope.
  for (int i = 0; i < 20 && !*signal_done; ++i) SleepMs(10);
  return *signal_done;
}

TEST(TbEventTest, LockWithoutWaitReturnsAtOnceHoldingTheMutex) {
  struct Case {
    bool signaled;
    int expected;
  };
  for (const Case& c : {Case{true, 0}, Case{false, -3}}) {
    SCOPED_TRACE(c.signaled ? "signalled" : "not signalled");
    TbEvent event;
    if (c.signaled) event.Signal(5);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(event.Lock(0), c.expected);
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(event.IsSignaledInside(), c.signaled);

    std::atomic<bool> signal_done{false};
    std::thread signaller;
    EXPECT_FALSE(SignalCompletesPromptly(event, &signaller, &signal_done))
        << "Lock must return with the mutex held";
    // Unlock has to come before join: the helper is waiting for this mutex, and joining first
    // would hang the test.
    event.Unlock();
    signaller.join();
    // True in both cases: where the event began unsignalled, the helper's Signal(1) has set it by
    // now.
    EXPECT_TRUE(event.IsSignaled());
  }
}

TEST(TbEventTest, InfiniteLockWaitsForSignal) {
  TbEvent event;
  std::atomic<bool> returned{false};
  // 99 is neither 0 nor -3, so a result that was never stored shows up in the check.
  int result = 99;
  int value = 0;
  std::thread waiter([&] {
    // A timeout of -1 waits without limit, whereas 0 only looks at the state and returns.
    result = event.Lock(-1);
    value = event.GetValue();
    event.Unlock();
    returned = true;
  });
  // Gives the waiter time to get into Lock. On a slow machine it may not have started yet, which
  // weakens the next check but cannot make it fail.
  SleepMs(100);
  EXPECT_FALSE(returned);
  event.Signal(7);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(value, 7);
}

// Lock(250) on an event nobody signals gives -3 after about 0.25 s.
void ExpectQuarterSecondTimeout() {
  TbEvent event;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(event.Lock(250), -3);
  event.Unlock();
  const double elapsed = SecondsSince(start);
  // The lower bound leaves 50 ms of slack under the nominal 250 ms, and the upper one is wide so
  // that a loaded machine does not fail the test.
  EXPECT_GE(elapsed, 0.2);
  EXPECT_LT(elapsed, 5.0);
}

TEST(TbEventTest, TimedLockOnSilentEventTimesOut) { ExpectQuarterSecondTimeout(); }

// A deadline whose microseconds pass the end of the current second must be
// carried into the next one, or the wait fails at once instead of waiting.
TEST(TbEventTest, TimedLockWaitsFullTimeAcrossSecondBoundary) {
  timeval now;
  gettimeofday(&now, nullptr);
  // Lock should start between 760000 and 950000 microseconds into a second, so that adding 250000
  // passes 1000000: 760000 + 250000 is 10 ms into the next second. Later than 950000, the second
  // could turn before Lock reads the time, so the test waits for the next one: at 970000 it sleeps
  // 30000 + 760000.
  if (now.tv_usec < 760000) {
    usleep(static_cast<useconds_t>(760000 - now.tv_usec));
  } else if (now.tv_usec > 950000) {
    usleep(static_cast<useconds_t>(1000000 - now.tv_usec + 760000));
  }
  ExpectQuarterSecondTimeout();
}

TEST(TbEventTest, TimedLockReturnsWhenSignalled) {
  TbEvent event;
  int result = 99;
  const Clock::time_point start = Clock::now();
  std::thread waiter([&] {
    // The limit is twice the 10 s allowed below, so a Lock that missed the signal and ran into its
    // timeout would fail on time as well as on result.
    result = event.Lock(20000);
    event.Unlock();
  });
  SleepMs(50);
  event.Signal(3);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(SecondsSince(start), 10.0);
}

TEST(TbEventTest, SignalValueIsReadBetweenLockAndUnlock) {
  TbEvent event;
  event.Signal(42);
  ASSERT_EQ(event.Lock(100), 0);
  EXPECT_EQ(event.GetValue(), 42);
  event.Unlock();
  // The event is still signalled here, as Unlock does not clear it in manual mode; a second Signal
  // replaces the value 42 with -8.
  event.Signal(-8);
  ASSERT_EQ(event.Lock(0), 0);
  EXPECT_EQ(event.GetValue(), -8);
  event.Unlock();
}

TEST(TbEventTest, ManualResetStaysSignalledUntilReset) {
  TbEvent event;
  event.Signal(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(event.Lock(0), 0);
    event.Unlock();
  }
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_EQ(event.Lock(0), -3);
  event.Unlock();

  event.Signal(2);
  ASSERT_EQ(event.Lock(0), 0);
  // Clears the state while the mutex is held, so no other thread can come between the successful
  // Lock and the reset.
  event.ResetInside();
  EXPECT_FALSE(event.IsSignaledInside());
  event.Unlock();
  EXPECT_EQ(event.Lock(0), -3);
  event.Unlock();
}

TEST(TbEventTest, AutomaticResetLetsOneLockThrough) {
  TbEvent event(true);
  event.Signal(1);
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_EQ(event.Lock(0), 0);
  EXPECT_TRUE(event.IsSignaledInside()) << "cleared only by Unlock";
  event.Unlock();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_EQ(event.Lock(0), -3);
  event.Unlock();
}

// Waiters woken by one Signal take the mutex in turn: with manual reset each
// finds the event signalled; with automatic reset only the first does, and
// its Unlock clears the state for the others.
TEST(TbEventTest, OneSignalWakesAllWaiters) {
  struct Case {
    bool auto_reset;
    int expected_zeros;
  };
  constexpr int kWaiters = 3;
  // With manual reset all three waiters get 0; with automatic reset one gets 0 and the other two
  // get -3.
  for (const Case& c : {Case{false, kWaiters}, Case{true, 1}}) {
    SCOPED_TRACE(c.auto_reset ? "automatic reset" : "manual reset");
    TbEvent event(c.auto_reset);
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> results(kWaiters, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&event, &results, i] {
        results[i] = event.Lock(5000);
        event.Unlock();
      });
    }
    // The expected counts hold even if a waiter reaches Lock after the Signal: it then finds the
    // state set or already cleared, just like one that was woken.
    SleepMs(100);
    event.Signal(1);
    for (auto& waiter : waiters) waiter.join();
    int zeros = 0;
    for (int result : results) {
      if (result == 0) {
        ++zeros;
      } else {
        EXPECT_EQ(result, -3);
      }
    }
    EXPECT_EQ(zeros, c.expected_zeros);
  }
}

TEST(TbEventTest, CopyTakesOnlyTheResetMode) {
  TbEvent source(true);
  source.Signal(9);
  // The signalled source hands on neither its state nor its value 9: the copy starts unsignalled
  // with value 0.
  TbEvent copy(source);
  EXPECT_FALSE(copy.IsSignaled());
  EXPECT_EQ(copy.GetValue(), 0);
  EXPECT_TRUE(source.IsSignaled());
  copy.Signal(1);
  EXPECT_EQ(copy.Lock(0), 0);
  copy.Unlock();
  EXPECT_EQ(copy.Lock(0), -3) << "the copy resets automatically";
  copy.Unlock();
}

TEST(TbEventTest, AssignmentTakesOnlyTheResetMode) {
  TbEvent automatic(true);
  TbEvent target;
  target.Signal(5);
  target = automatic;
  EXPECT_EQ(target.GetValue(), 5);
  // The Signal(5) from before the assignment still counts, but this Unlock already follows the new
  // mode and clears it.
  EXPECT_EQ(target.Lock(0), 0) << "state unchanged";
  target.Unlock();
  EXPECT_EQ(target.Lock(0), -3) << "now resets automatically";
  target.Unlock();

  // The other direction: an event that is signalled under automatic reset becomes manual, so its
  // state outlives the first Unlock.
  TbEvent manual;
  automatic.Signal(1);
  automatic = manual;
  EXPECT_EQ(automatic.Lock(0), 0);
  automatic.Unlock();
  EXPECT_EQ(automatic.Lock(0), 0) << "now resets by hand";
  automatic.Unlock();
}

// Destroying an event that the destroying thread holds after Lock must not
// take the mutex a second time, whatever Lock returned.
TEST(TbEventTest, DestroyWhileHeldDoesNotDeadlock) {
  struct Case {
    bool signaled;
    int timeout;
    int expected;
  };
  for (const Case& c : {Case{true, 0, 0}, Case{false, 0, -3}, Case{false, 20, -3}}) {
    SCOPED_TRACE(::testing::Message() << "signalled " << c.signaled << " timeout " << c.timeout);
    // Detached, so that a deadlocked destructor fails the test instead of
    // hanging it.
    auto promise = std::make_shared<std::promise<int>>();
    std::future<int> done = promise->get_future();
    // The case and the shared promise are captured by value, because after a failed wait this
    // thread outlives the test's local variables.
    std::thread([c, promise] {
      auto* event = new TbEvent;
      if (c.signaled) event->Signal(1);
      const int result = event->Lock(c.timeout);
      // Deleted without Unlock on purpose. The promise is set only afterwards, so a ready future
      // proves that the destructor returned.
      delete event;
      promise->set_value(result);
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "destructor deadlocked";
    EXPECT_EQ(done.get(), c.expected);
  }
}

TEST(TbSemaphoreTest, CountOperations) {
  enum Op { kSet, kDecrease, kIncrease };
  struct Case {
    int initial;
    Op op;
    int argument;
    int expected;
  };
  // Arguments of zero or less change nothing in all three operations, and Decrease stops at zero:
  // 4 less 10 gives 0, not -6.
  const Case cases[] = {
      {5, kSet, 3, 3},       {5, kSet, 0, 5},        {5, kSet, -2, 5},
      {0, kSet, 2, 2},       {1, kSet, 7, 7},        {4, kDecrease, 10, 0},
      {4, kDecrease, 3, 1},  {4, kDecrease, 0, 4},   {4, kDecrease, -1, 4},
      {0, kDecrease, 1, 0},  {2, kIncrease, 3, 5},   {2, kIncrease, 0, 2},
      {2, kIncrease, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "initial " << c.initial << " op " << c.op
                                      << " argument " << c.argument);
    TbSemaphore semaphore(c.initial);
    ASSERT_EQ(semaphore.Get(), c.initial);
    switch (c.op) {
      case kSet: semaphore.Set(c.argument); break;
      case kDecrease: semaphore.Decrease(c.argument); break;
      case kIncrease: semaphore.Increase(c.argument); break;
    }
    EXPECT_EQ(semaphore.Get(), c.expected);
  }
}

TEST(TbSemaphoreTest, ConstructionCopyAndAssignment) {
  TbSemaphore plain;
  EXPECT_EQ(plain.Get(), 1);
  TbSemaphore negative(-3);
  EXPECT_EQ(negative.Get(), 0);
  EXPECT_FALSE(negative.TryLock());
  // One Unlock is enough to make TryLock succeed, which shows that the count was stored as 0; from
  // -3 it would only have reached -2.
  negative.Unlock();
  EXPECT_TRUE(negative.TryLock());

  TbSemaphore four(4);
  TbSemaphore copy(four);
  // The copy has the default count of 1, not the 4 of its source; assignment likewise leaves the
  // target's own count alone.
  EXPECT_EQ(copy.Get(), 1);
  TbSemaphore target(2);
  target = four;
  EXPECT_EQ(target.Get(), 2);
  EXPECT_EQ(four.Get(), 4);
}

TEST(TbSemaphoreTest, TryLockNeverBlocks) {
  TbSemaphore semaphore(1);
  EXPECT_TRUE(semaphore.TryLock());
  EXPECT_FALSE(semaphore.TryLock());
  EXPECT_EQ(semaphore.Get(), 0);
}

TEST(TbSemaphoreTest, LockBlocksUntilUnlock) {
  TbSemaphore semaphore(0);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    semaphore.Lock();
    passed = true;
  });
  SleepMs(100);
  EXPECT_FALSE(passed);
  semaphore.Unlock();
  waiter.join();
  EXPECT_TRUE(passed);
  // The waiter used up the unit that Unlock added, so the count is back at 0.
  EXPECT_EQ(semaphore.Get(), 0);
}

}  // namespace
