// The per-thread figures of calls, without a VM: the latency buckets and
// what percentiles read from them, sums over threads that run and threads
// that ended, and the windows that restart without touching any thread's
// counters.

#include "bridge/threads/call_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bridge/threads/thread_state.h"

namespace {

// The calling thread's counters of `slot`.
TbCallCounters* Own(uint32_t slot) {
  TbThreadState* state = TbOwnThreadState();
  return state != nullptr ? TbCallCountersOf(state, slot) : nullptr;
}

// One call of `ticks` that ended with `result`, on the calling thread.
void Call(uint32_t slot, uint64_t ticks, TbCallResult result = TbCallResult::kOk) {
  TbCallCounters* counters = Own(slot);
  ASSERT_NE(counters, nullptr);
  TbCountBegun(counters, TbCallKind::kCommand);
  TbCountEnded(counters, result, ticks);
}

// Runs `body` on a thread of its own, which ends before this returns: its
// counters are folded and freed (the main thread's would outlive the leak
// check at the process's exit).
template <typename Body>
void OnAThread(Body body) {
  std::thread(body).join();
}

TbCallFigures Sum(uint32_t slot, TbCallWindow window = TbCallWindow::kKeep) {
  std::vector<TbCallFigures> sums(TbCallSlots());
  TbSumCallFigures(&sums, window);
  return sums.at(slot);
}

TEST(CallStatsTest, EveryDurationFallsInTheBucketThatEndsAfterIt) {
  const uint64_t ticks[] = {0,
                            1,
                            63,
                            64,
                            65,
                            95,
                            96,
                            127,
                            128,
                            1000,
                            4095,
                            4096,
                            1000000,
                            123456789,
                            uint64_t{1} << 39,
                            (uint64_t{1} << 40) - 1};
  for (uint64_t value : ticks) {
    const int bucket = TbLatencyBucket(value);
    const uint64_t begin = bucket == 0 ? 0 : TbLatencyBucketEnd(bucket - 1);
    EXPECT_LE(begin, value) << value;
    EXPECT_LT(value, TbLatencyBucketEnd(bucket)) << value;
  }
  // Beyond the last power of two everything lands in the last bucket.
  EXPECT_EQ(TbLatencyBucket(UINT64_MAX), kTbLatencyBuckets - 1);
  EXPECT_EQ(TbLatencyBucket(uint64_t{1} << 41), kTbLatencyBuckets - 1);
  // Each bucket is at most a quarter of its start wider than the one before.
  for (int i = 2; i < kTbLatencyBuckets - 1; ++i) {
    const double begin = static_cast<double>(TbLatencyBucketEnd(i - 1));
    const double end = static_cast<double>(TbLatencyBucketEnd(i));
    EXPECT_GT(end, begin) << i;
    EXPECT_LE(end / begin, 1.25 + 1e-9) << i;
  }
}

TEST(CallStatsTest, PercentilesFallWithinABucketOfTheKnownDurations) {
  // 55 calls of 1000 ticks, 40 of 20 000 and 5 of 3 000 000.
  TbCallFigures figures;
  auto add = [&](uint64_t ticks, int count) {
    figures.buckets[TbLatencyBucket(ticks)] += static_cast<uint64_t>(count);
  };
  add(1000, 55);
  add(20000, 40);
  add(3000000, 5);
  const uint64_t max = 3000000;
  const struct {
    double q;
    uint64_t expected;
  } cases[] = {{0.10, 1000}, {0.50, 1000}, {0.90, 20000}, {0.99, 3000000}, {1.0, 3000000}};
  for (const auto& c : cases) {
    const uint64_t value = figures.PercentileTicks(c.q, max);
    EXPECT_GE(static_cast<double>(value), c.expected / 1.25) << "q " << c.q;
    EXPECT_LE(value, c.expected * 5 / 4) << "q " << c.q;
    EXPECT_LE(value, max) << "q " << c.q;
  }
  EXPECT_EQ(TbCallFigures().PercentileTicks(0.5, 0), 0u);
}

TEST(CallStatsTest, CountsOfEndedThreadsAreKeptAndTheirMemoryIsFreed) {
  const uint32_t slot = TbNewCallSlot();
  const int64_t live_before = TbLiveCallCounters();
  constexpr int kThreads = 64;
  constexpr int kCalls = 100;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([slot] {
        for (int i = 0; i < kCalls; ++i)
          Call(slot, 500 + i, i % 10 == 0 ? TbCallResult::kThrew : TbCallResult::kOk);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // A thread's figures are folded as it ends: none is left alive.
    EXPECT_EQ(TbLiveCallCounters(), live_before) << "round " << round;
    const TbCallFigures figures = Sum(slot);
    const uint64_t calls = static_cast<uint64_t>((round + 1) * kThreads * kCalls);
    EXPECT_EQ(figures.Begun(), calls) << "round " << round;
    EXPECT_EQ(figures.ended[static_cast<int>(TbCallResult::kOk)], calls * 9 / 10);
    EXPECT_EQ(figures.ended[static_cast<int>(TbCallResult::kThrew)], calls / 10);
    EXPECT_EQ(figures.max_since_reset, 500u + kCalls - 1);
  }
}

TEST(CallStatsTest, SumsWhileThreadsCountSeeNoMoreEndedThanBegun) {
  const uint32_t slot = TbNewCallSlot();
  constexpr int kWriters = 8;
  constexpr int kCalls = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, slot] {
      TbCallCounters* counters = Own(slot);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        TbCountBegun(counters, TbCallKind::kRender);
        TbCountEnded(counters, TbCallResult::kOk, 100);
      }
    });
  }
  go.store(true);
  int reads = 0;
  for (;;) {
    const TbCallFigures figures = Sum(slot);
    ASSERT_LE(figures.Ended(), figures.Begun());
    ++reads;
    if (figures.Ended() == uint64_t{kWriters} * kCalls) break;
  }
  for (std::thread& writer : writers) writer.join();
  const TbCallFigures figures = Sum(slot);
  EXPECT_EQ(figures.begun[static_cast<int>(TbCallKind::kRender)], uint64_t{kWriters} * kCalls);
  EXPECT_EQ(figures.wall_ticks, uint64_t{kWriters} * kCalls * 100);
  EXPECT_GT(reads, 0);
}

TEST(CallStatsTest, MaximaBelongToTheirWindows) {
  OnAThread([] {
    const uint32_t slot = TbNewCallSlot();
    Call(slot, 5000);
    Call(slot, 100);
    TbCallFigures figures = Sum(slot, TbCallWindow::kNewRead);
    EXPECT_EQ(figures.max_since_reset, 5000u);
    EXPECT_EQ(figures.max_since_read, 5000u);
    // A new read window: the earlier maximum is out of it, not of the reset's.
    Call(slot, 200);
    figures = Sum(slot, TbCallWindow::kKeep);
    EXPECT_EQ(figures.max_since_reset, 5000u);
    EXPECT_EQ(figures.max_since_read, 200u);
    // A thread that ends keeps its maxima in their windows.
    std::thread([slot] { Call(slot, 300); }).join();
    figures = Sum(slot, TbCallWindow::kReset);
    EXPECT_EQ(figures.max_since_reset, 5000u);
    EXPECT_EQ(figures.max_since_read, 300u);
    // After the reset neither window has a call yet; counts stay absolute.
    figures = Sum(slot);
    EXPECT_EQ(figures.max_since_reset, 0u);
    EXPECT_EQ(figures.max_since_read, 0u);
    EXPECT_EQ(figures.Ended(), 4u);
    Call(slot, 40);
    figures = Sum(slot);
    EXPECT_EQ(figures.max_since_reset, 40u);
    EXPECT_EQ(figures.max_since_read, 40u);
  });
}

TEST(CallStatsTest, FiguresSinceAnEarlierSumAreTheDifference) {
  OnAThread([] {
    const uint32_t slot = TbNewCallSlot();
    Call(slot, 1000);
    const TbCallFigures earlier = Sum(slot);
    Call(slot, 3000, TbCallResult::kNotFound);
    Call(slot, 3000, TbCallResult::kNotFound);
    const TbCallFigures since = Sum(slot).Since(earlier);
    EXPECT_EQ(since.Begun(), 2u);
    EXPECT_EQ(since.ended[static_cast<int>(TbCallResult::kNotFound)], 2u);
    EXPECT_EQ(since.ended[static_cast<int>(TbCallResult::kOk)], 0u);
    EXPECT_EQ(since.wall_ticks, 6000u);
    EXPECT_EQ(since.buckets[TbLatencyBucket(3000)], 2u);
    EXPECT_EQ(since.buckets[TbLatencyBucket(1000)], 0u);
  });
}

// One call as the meter makes it: begun, then ended timed with the weight
// its begin gave, or untimed. Returns the weight.
uint32_t MeteredCall(TbCallCounters* counters, uint64_t ticks,
                     TbCallKind kind = TbCallKind::kCommand) {
  const uint32_t weight = TbCountBegun(counters, kind);
  if (weight == 0) {
    TbCountEndedUntimed(counters, TbCallResult::kOk);
  } else {
    TbCountEnded(counters, TbCallResult::kOk, ticks, weight);
  }
  return weight;
}

uint64_t InBuckets(const TbCallFigures& figures) {
  uint64_t total = 0;
  for (uint64_t count : figures.buckets) total += count;
  return total;
}

// Calls below 1000 ticks are short here, and one in 8 of them is timed.
constexpr uint64_t kShortTicks = 1000;
constexpr uint32_t kPeriod = 8;

TEST(CallStatsTest, ShortCallsAreTimedOneInAPeriodAndCountForIt) {
  TbSetCallTiming(kShortTicks, kPeriod);
  OnAThread([] {
    const uint32_t slot = TbNewCallSlot();
    TbCallCounters* counters = Own(slot);
    ASSERT_NE(counters, nullptr);
    // Durations of 100 to 499 ticks in an order of no period.
    uint64_t random = 88172645463325252ULL;
    auto next_ticks = [&random] {
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      return 100 + random % 400;
    };
    constexpr uint64_t kCalls = 8000;
    uint64_t exact = 0, weighted = 0, weights = 0, timed = 0, longest_timed = 0;
    for (uint64_t i = 0; i < kCalls; ++i) {
      const uint64_t ticks = next_ticks();
      const uint32_t weight = MeteredCall(counters, ticks);
      exact += ticks;
      if (weight == 0) continue;
      ASSERT_TRUE(weight == 1 || weight == kPeriod) << weight;
      ++timed;
      weights += weight;
      weighted += ticks * weight;
      longest_timed = std::max(longest_timed, ticks);
    }
    // Inits, exits and direct runs among them are timed each, and count once.
    for (TbCallKind kind : {TbCallKind::kInit, TbCallKind::kExit, TbCallKind::kRun}) {
      EXPECT_EQ(MeteredCall(counters, 200, kind), 1u) << static_cast<int>(kind);
    }
    const TbCallFigures figures = Sum(slot);
    // The counts are exact.
    EXPECT_EQ(figures.begun[static_cast<int>(TbCallKind::kCommand)], kCalls);
    EXPECT_EQ(figures.ended[static_cast<int>(TbCallResult::kOk)], kCalls + 3);
    // The first calls are timed each, until the first retune finds them
    // short; then one in 8.
    EXPECT_EQ(figures.timed, timed + 3);
    EXPECT_GE(timed, kCalls / kPeriod);
    EXPECT_LE(timed, kCalls / kPeriod + kTbTimingRetune);
    // Each timed call counts for its weight in the wall time and the
    // buckets; they stand for every call, and for at most one period more.
    EXPECT_EQ(figures.wall_ticks, weighted + 3 * 200);
    EXPECT_EQ(InBuckets(figures), weights + 3);
    EXPECT_GE(weights, kCalls);
    EXPECT_LT(weights, kCalls + kPeriod);
    // The estimate of the wall time lies within 5% of the calls' own.
    EXPECT_NEAR(static_cast<double>(weighted), static_cast<double>(exact), exact * 0.05);
    // The maximum is that of the timed calls.
    EXPECT_EQ(figures.max_since_reset, longest_timed);
  });
  TbSetCallTiming(0, 1);
}

// Calls that stop being short are timed each again: at once when one that
// is timed takes 4 times the limit, after a retune when their mean is over it.
TEST(CallStatsTest, CallsThatAreNoLongerShortAreTimedEachAgain) {
  TbSetCallTiming(kShortTicks, kPeriod);
  const struct {
    const char* name;
    uint64_t ticks;    // of the calls after the short ones
    uint64_t untimed;  // at most, before every call is timed
    bool weighted;     // timed calls among them may count for a period
  } cases[] = {
      // The period begun goes on untimed; the long call counts once.
      {"4 times the limit", kTbLongCall * kShortTicks, kPeriod - 1, false},
      // The retune after the next may be the first to see only these.
      {"over the limit", 2 * kShortTicks, 2 * kPeriod * kTbTimingRetune + kPeriod, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnAThread([&c] {
      const uint32_t slot = TbNewCallSlot();
      TbCallCounters* counters = Own(slot);
      ASSERT_NE(counters, nullptr);
      // Short calls until they are sampled.
      int short_calls = 0;
      while (MeteredCall(counters, 100) != 0 || counters->period == 1) {
        ASSERT_LT(++short_calls, 1000) << "short calls are never sampled";
      }
      const TbCallFigures before = Sum(slot);
      constexpr uint64_t kLong = 400;
      uint64_t untimed = 0, last_untimed = 0, weights = 0;
      for (uint64_t i = 0; i < kLong; ++i) {
        const uint32_t weight = MeteredCall(counters, c.ticks);
        weights += weight;
        if (weight == 0) {
          ++untimed;
          last_untimed = i + 1;
        }
      }
      EXPECT_LE(last_untimed, c.untimed);
      EXPECT_EQ(counters->period, 1u);
      const TbCallFigures since = Sum(slot).Since(before);
      EXPECT_EQ(since.Ended(), kLong);
      EXPECT_EQ(since.timed, kLong - untimed);
      const uint64_t counted = c.weighted ? weights : since.timed;
      EXPECT_EQ(since.wall_ticks, counted * c.ticks);
      EXPECT_EQ(since.buckets[TbLatencyBucket(c.ticks)], counted);
      EXPECT_EQ(since.max_since_reset, c.ticks);
    });
  }
  TbSetCallTiming(0, 1);
}

TEST(CallStatsTest, TheClockRunsForwardAtTheMonotonicClocksRate) {
  const double ns_per_tick = TbCallNsPerTick();
  timespec begin_ts;
  clock_gettime(CLOCK_MONOTONIC, &begin_ts);
  const uint64_t begin = TbCallClockNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t end = TbCallClockNow();
  timespec end_ts;
  clock_gettime(CLOCK_MONOTONIC, &end_ts);
  const double elapsed =
      (end_ts.tv_sec - begin_ts.tv_sec) * 1e9 + (end_ts.tv_nsec - begin_ts.tv_nsec);
  const double measured = static_cast<double>(end - begin) * ns_per_tick;
  EXPECT_NEAR(measured, elapsed, elapsed * 0.01);
}

}  // namespace
