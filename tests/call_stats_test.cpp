// The per-thread figures of calls, without a VM: the latency buckets and
// what percentiles read from them, sums over threads that run and threads
// that ended, and the windows that restart without touching any thread's
// counters.

#include "bridge/threads/call_stats.h"

#include <gtest/gtest.h>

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
