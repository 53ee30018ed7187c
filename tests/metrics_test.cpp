// The figures of the calls into services as a host reads them
// (TbGetServiceStats) and a service reads its own (ServiceStats): counts by
// kind and by cause of failure after a known mix of calls, the windows,
// percentiles against known delays, and with accounting the CPU time and
// bytes of calls and of tasks that burn and allocate known amounts.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services/env_list.h"
#include "bridge/threads/call_stats.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::ExitService;
using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::TestInterface;
using tbtest::TestRenderer;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
constexpr uint64_t kMs = 1000000;

// A snapshot, freed when it goes.
class Stats {
 public:
  explicit Stats(int flags = 0) : snapshot_(TbGetServiceStats(flags)) {}
  ~Stats() { TbFreeServiceStats(snapshot_); }
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  const TbStatsSnapshot& snapshot() const { return *snapshot_; }
  // The entry of `name` of `kind`; a failure and an empty entry when absent.
  const TbServiceStats& Of(const std::string& name, int kind = TB_STATS_SERVICE) const {
    for (uint32_t i = 0; i < snapshot_->count; ++i) {
      const TbServiceStats& entry = snapshot_->entries[i];
      if (entry.kind == kind && name == entry.name) return entry;
    }
    ADD_FAILURE() << "no entry " << name;
    static const TbServiceStats none{};
    return none;
  }
  const TbServiceStats& Totals() const { return snapshot_->entries[snapshot_->count - 1]; }

 private:
  TbStatsSnapshot* snapshot_;
};

uint64_t Failed(const TbServiceStats& entry, int cause) { return entry.failed[cause]; }

uint64_t InBuckets(const TbServiceStats& entry) {
  uint64_t total = 0;
  for (uint64_t count : entry.buckets) total += count;
  return total;
}

int Render(TestRenderer* renderer, const char* service) {
  using RenderFn = int (*)(void*, const char*);
  static auto render = reinterpret_cast<RenderFn>(dlsym(RTLD_DEFAULT, "_Z9TbsRenderPvPKc"));
  return render(static_cast<TbRendererInt*>(renderer), service);
}

int RunDirect(const std::string& spec) {
  TestInterface host;
  return TbRunMethod(spec.c_str(), static_cast<TbServiceInterface*>(&host));
}

class MetricsTest : public ::testing::Test {
 protected:
  // Each case runs in a process of its own, so each may start the VM with
  // options of its own.
  void Start(const std::string& options = "") { ASSERT_TRUE(tbtest::StartTestVm(options)); }
  void TearDown() override { EnvList.RemoveAll(); }
};

TEST_F(MetricsTest, CountsEveryKindOfCallAndEveryCauseOfFailure) {
  Start();
  ASSERT_EQ(InitService("mix", kPlain + "Faulty"), 1);
  // Its Command returns int: the init's check of the class finds it missing.
  ASSERT_EQ(InitService("wrong", kPlain + "WrongSignature"), 0);
  EXPECT_EQ(InitService("missing", kPlain + "NoSuchClass"), 0);
  EXPECT_EQ(InitService("thrower", kPlain + "ThrowingConstructor"), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ServiceCall("mix").Send(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ServiceCall("mix").With("refuse").Send(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ServiceCall("mix").With("throw").Send(), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ServiceCall("nosuch").Send(), 0);
  EXPECT_EQ(ServiceCall("wrong").Send(), 0);  // not found
  TestRenderer render;
  EXPECT_EQ(Render(&render, "mix"), 0);             // no Render: method missing
  EXPECT_EQ(Render(&render, "nosuch"), 0);          // not found
  EXPECT_EQ(RunDirect(kPlain + "Returns:one"), 0);  // returned 1, not 0
  EXPECT_EQ(RunDirect(kPlain + "Returns:zero"), 1);
  EXPECT_EQ(RunDirect(kPlain + "Returns:nothing"), 0);
  EXPECT_EQ(ExitService("mix"), 1);
  EXPECT_EQ(ExitService("mix"), 0);  // not found any more

  Stats stats;
  const TbServiceStats& mix = stats.Of("mix");
  EXPECT_STREQ(mix.class_name, "Faulty");
  EXPECT_EQ(mix.loaded, 0);
  const uint64_t begun[TB_CALL_KINDS] = {1, 10, 2, 1, 0};
  for (int kind = 0; kind < TB_CALL_KINDS; ++kind) EXPECT_EQ(mix.begun[kind], begun[kind]) << kind;
  EXPECT_EQ(mix.succeeded, 1u + 5 + 1);
  const uint64_t failed[TB_FAILURE_CAUSES] = {3, 2, 1, 1, 0};
  for (int cause = 0; cause < TB_FAILURE_CAUSES; ++cause) {
    EXPECT_EQ(Failed(mix, cause), failed[cause]) << "cause " << cause;
  }
  EXPECT_EQ(mix.in_flight, 0u);

  const TbServiceStats& wrong = stats.Of("wrong");
  EXPECT_EQ(wrong.loaded, 0);
  EXPECT_EQ(wrong.begun[TB_CALL_INIT], 1u);
  EXPECT_EQ(wrong.begun[TB_CALL_COMMAND], 1u);
  EXPECT_EQ(wrong.succeeded, 0u);
  EXPECT_EQ(Failed(wrong, TB_FAILED_METHOD_MISSING), 1u);
  EXPECT_EQ(Failed(wrong, TB_FAILED_NOT_FOUND), 1u);
  EXPECT_EQ(Failed(stats.Of("missing"), TB_FAILED_NOT_FOUND), 1u);
  EXPECT_EQ(Failed(stats.Of("thrower"), TB_FAILED_THREW), 1u);

  const TbServiceStats& returns = stats.Of("Returns", TB_STATS_CLASS);
  EXPECT_EQ(returns.begun[TB_CALL_RUN], 3u);
  EXPECT_EQ(returns.succeeded, 1u);
  EXPECT_EQ(Failed(returns, TB_FAILED_RETURNED_FALSE), 1u);
  EXPECT_EQ(Failed(returns, TB_FAILED_METHOD_MISSING), 1u);

  // A name that never was a service has no entry, and counts in the totals.
  for (uint32_t i = 0; i < stats.snapshot().count; ++i) {
    EXPECT_STRNE(stats.snapshot().entries[i].name, "nosuch");
  }
  const TbServiceStats& totals = stats.Totals();
  EXPECT_EQ(totals.kind, TB_STATS_TOTAL);
  EXPECT_EQ(totals.loaded, 0);
  EXPECT_EQ(Failed(totals, TB_FAILED_NOT_FOUND), 1u + 1 + 4 + 1 + 1);
  uint64_t all_begun = 0, all_ended = totals.succeeded;
  for (uint64_t count : totals.begun) all_begun += count;
  for (uint64_t count : totals.failed) all_ended += count;
  EXPECT_EQ(all_begun, 4u + 10 + 4 + 1 + 2 + 2 + 3);
  EXPECT_EQ(all_ended, all_begun);
  EXPECT_GE(totals.max_ns, mix.max_ns);
  EXPECT_GE(totals.total_ns, mix.total_ns + wrong.total_ns);
}

// TbReplaceService counts the new instance's Init and the old one's Exit
// under the service, and a replacement whose Init fails as a failed init.
TEST_F(MetricsTest, AReplacementCountsItsInitAndTheReplacedInstancesExit) {
  Start();
  const std::string swapped = kPlain + "Swapped";
  ASSERT_EQ(ServiceCall("svc", "TB_INIT_SERVICE", swapped).With("version", "1").Send(), 1);
  ServiceCall second("svc", "", swapped);
  ASSERT_EQ(TbReplaceService(&second.With("version", "2"), -1), 1);
  ServiceCall refused("svc", "", swapped);
  EXPECT_EQ(TbReplaceService(&refused.With("version", "3").With("fail", "1"), -1), 0);
  ServiceCall missing("svc", "", kPlain + "NoSuchClass");
  EXPECT_EQ(TbReplaceService(&missing, -1), 0);
  EXPECT_EQ(ServiceCall("svc").Send(), 1);

  Stats stats;
  const TbServiceStats& svc = stats.Of("svc");
  EXPECT_EQ(svc.begun[TB_CALL_INIT], 4u);
  EXPECT_EQ(svc.begun[TB_CALL_EXIT], 1u);
  EXPECT_EQ(svc.begun[TB_CALL_COMMAND], 1u);
  EXPECT_EQ(svc.succeeded, 2u + 1 + 1);
  EXPECT_EQ(Failed(svc, TB_FAILED_RETURNED_FALSE), 1u);
  EXPECT_EQ(Failed(svc, TB_FAILED_NOT_FOUND), 1u);
  EXPECT_EQ(svc.loaded, 1);  // the old instance is gone, the failed ones too
  EXPECT_EQ(svc.in_flight, 0u);
}

TEST_F(MetricsTest, DeltasCountSinceThePreviousDeltaReadAndAResetStartsAgain) {
  Start();
  ASSERT_EQ(InitService("sleeps", kPlain + "Sleeps"), 1);
  EXPECT_EQ(ServiceCall("sleeps").With("ms", "30").Send(), 1);
  {
    Stats first(TB_STATS_DELTA);
    EXPECT_EQ(first.snapshot().delta, 1);
    EXPECT_EQ(first.Of("sleeps").succeeded, 2u);
    EXPECT_GE(first.Of("sleeps").max_ns, 30 * kMs);
  }
  EXPECT_EQ(ServiceCall("sleeps").With("ms", "1").Send(), 1);
  {
    Stats second(TB_STATS_DELTA);
    const TbServiceStats& sleeps = second.Of("sleeps");
    EXPECT_EQ(sleeps.begun[TB_CALL_COMMAND], 1u);
    EXPECT_EQ(sleeps.succeeded, 1u);
    EXPECT_GE(sleeps.max_ns, 1 * kMs);
    EXPECT_LT(sleeps.max_ns, 30 * kMs) << "the 30 ms call belongs to the first window";
    // Without the flag the window still runs from the start.
    Stats whole;
    EXPECT_EQ(whole.Of("sleeps").succeeded, 3u);
    EXPECT_GE(whole.Of("sleeps").max_ns, 30 * kMs);
    EXPECT_GE(whole.snapshot().window_ns, second.snapshot().window_ns);
  }
  TbResetServiceStats();
  Stats after;
  EXPECT_EQ(after.Of("sleeps").succeeded, 0u);
  EXPECT_EQ(after.Of("sleeps").max_ns, 0u);
  EXPECT_EQ(after.Of("sleeps").loaded, 1) << "a reset forgets figures, not services";
  EXPECT_EQ(ServiceCall("sleeps").With("ms", "1").Send(), 1);
  Stats later;
  EXPECT_EQ(later.Of("sleeps").succeeded, 1u);
}

TEST_F(MetricsTest, CallsInFlightAreCountedWhileTheyRun) {
  Start();
  ASSERT_EQ(InitService("waits", kPlain + "Waits"), 1);
  tbtest::ScratchDir dir;
  const std::string file = dir / "go";
  std::thread waiting([&] { EXPECT_EQ(ServiceCall("waits").With("file", file).Send(), 1); });
  uint64_t in_flight = 0;
  for (int i = 0; i < 2000 && in_flight == 0; ++i) {
    Stats stats;
    in_flight = stats.Of("waits").in_flight;
    if (in_flight == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(in_flight, 1u);
  tbtest::WriteFile(file, "");
  waiting.join();
  Stats stats;
  EXPECT_EQ(stats.Of("waits").in_flight, 0u);
  EXPECT_EQ(stats.Of("waits").succeeded, 2u);
}

TEST_F(MetricsTest, PercentilesFollowKnownDelays) {
  Start();
  ASSERT_EQ(InitService("sleeps", kPlain + "Sleeps"), 1);
  TbResetServiceStats();
  // 55 commands of 2 ms, 40 of 10 ms and 5 of 40 ms, shuffled; each reports
  // how long its body took, which a loaded machine may stretch.
  std::vector<int> delays;
  for (int i = 0; i < 100; ++i) {
    const int k = i % 20;
    delays.push_back(k == 3 ? 40 : k % 2 == 0 && k < 16 ? 10 : 2);
  }
  int counts[41] = {};
  for (int ms : delays) ++counts[ms];
  ASSERT_EQ(counts[2], 55);
  ASSERT_EQ(counts[10], 40);
  ASSERT_EQ(counts[40], 5);
  std::vector<uint64_t> took;
  for (int ms : delays) {
    ServiceCall call("sleeps");
    ASSERT_EQ(call.With("ms", std::to_string(ms)).Send(), 1);
    unsigned long long ns = 0;
    ASSERT_EQ(sscanf(call.calls.back().c_str(), "SetError(took=%llu", &ns), 1) << call.calls.back();
    ASSERT_GE(ns, static_cast<uint64_t>(ms) * kMs);
    took.push_back(ns);
  }
  std::sort(took.begin(), took.end());
  Stats stats;
  const TbServiceStats& sleeps = stats.Of("sleeps");
  EXPECT_EQ(sleeps.succeeded, 100u);
  // Each percentile lies within a bucket (19%) of the same percentile of the
  // bodies' own times, plus the call's own time around its body (up to 5 ms
  // on a loaded machine, which may preempt a thread there too).
  const struct {
    uint64_t value;
    size_t rank;  // of 100, counted from 1
  } percentiles[] = {{sleeps.p50_ns, 50}, {sleeps.p90_ns, 90}, {sleeps.p99_ns, 99}};
  for (const auto& p : percentiles) {
    const uint64_t exact = took[p.rank - 1];
    EXPECT_GE(p.value, exact * 100 / 119) << "rank " << p.rank;
    EXPECT_LE(p.value, exact * 119 / 100 + 5 * kMs) << "rank " << p.rank;
  }
  EXPECT_GE(sleeps.p50_ns, 2 * kMs * 100 / 119);
  EXPECT_GE(sleeps.p90_ns, 10 * kMs * 100 / 119);
  EXPECT_GE(sleeps.p99_ns, 40 * kMs * 100 / 119);
  EXPECT_GE(sleeps.max_ns, took.back());
  uint64_t bodies = 0;
  for (uint64_t ns : took) bodies += ns;
  EXPECT_GE(sleeps.total_ns, bodies);
  EXPECT_GE(sleeps.p999_ns, sleeps.p99_ns);
  EXPECT_LE(sleeps.p999_ns, sleeps.max_ns);
  // Every call lies in a bucket that ends after it and begins at or before
  // it, with the bucket ends in nanoseconds.
  uint64_t in_buckets = 0, ends = 0, begins = 0;
  for (int i = 0; i < TB_STATS_BUCKETS; ++i) {
    in_buckets += sleeps.buckets[i];
    ends += sleeps.buckets[i] * stats.snapshot().bucket_end_ns[i];
    begins += sleeps.buckets[i] * (i == 0 ? 0 : stats.snapshot().bucket_end_ns[i - 1]);
  }
  EXPECT_EQ(in_buckets, 100u);
  EXPECT_EQ(sleeps.timed, 100u) << "calls of milliseconds are timed each";
  EXPECT_GT(ends, sleeps.total_ns);
  EXPECT_LE(begins, sleeps.total_ns);
}

// Sends `calls` commands of Burns that burn `cpu_us` each; returns the CPU
// time of their bodies, which each measured itself, and adds the time the
// sends took to *sent_ns.
uint64_t BurnFor(uint64_t calls, const char* cpu_us, uint64_t* sent_ns) {
  uint64_t bodies = 0;
  for (uint64_t i = 0; i < calls; ++i) {
    ServiceCall call("burns");
    call.With("cpu_us", cpu_us);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(call.Send(), 1);
    *sent_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count());
    unsigned long long cpu = 0;
    EXPECT_EQ(sscanf(call.calls.back().c_str(), "SetError(cpu=%llu", &cpu), 1)
        << call.calls.back();
    bodies += cpu;
  }
  return bodies;
}

// The commands of a service whose calls are short are timed one in 8, each
// timed one counting for 8; the counts stay exact, and calls that turn long
// are timed each.
TEST_F(MetricsTest, ShortCallsAreTimedOneInEightAndCountForEight) {
  Start();
  ASSERT_EQ(InitService("burns", kPlain + "Burns"), 1);
  // Short here: below 1 ms, which a command that burns 100 us takes in any
  // build; long: 4 ms.
  TbSetCallTiming(static_cast<uint64_t>(1e6 / TbCallNsPerTick()), 8);
  TbResetServiceStats();
  constexpr uint64_t kCalls = 2000;
  uint64_t sent = 0;
  const uint64_t bodies = BurnFor(kCalls, "100", &sent);
  // Counts of every call, timings of an eighth of them after the first few
  // (and of a few more: a timed call that the machine stretched to 4 ms
  // makes the next ones timed each, until a retune finds them short again).
  Stats stats(TB_STATS_DELTA);
  const TbServiceStats& burns = stats.Of("burns");
  EXPECT_EQ(burns.begun[TB_CALL_COMMAND], kCalls);
  EXPECT_EQ(burns.succeeded, kCalls);
  EXPECT_GE(burns.timed, kCalls / 8);
  EXPECT_LE(burns.timed, kCalls / 8 + 64);
  // The timed calls stand for every call, and for at most 7 more.
  EXPECT_GE(InBuckets(burns), kCalls);
  EXPECT_LT(InBuckets(burns), kCalls + 8);
  // The estimate of their wall time holds at least the CPU time that the
  // bodies measured, and at most the time the sends took (which hold the
  // calls), within a quarter either way.
  EXPECT_GE(burns.total_ns, bodies * 3 / 4);
  EXPECT_LE(burns.total_ns, sent * 5 / 4);

  // Commands of 5 ms are timed each once a timed one took that long; those
  // still untimed before it belong to an earlier timed call.
  constexpr uint64_t kLong = 20;
  const uint64_t long_bodies = BurnFor(kLong, "5000", &sent);
  Stats after(TB_STATS_DELTA);
  const TbServiceStats& burnt = after.Of("burns");
  EXPECT_EQ(burnt.succeeded, kLong);
  EXPECT_GE(burnt.timed, kLong - 7);
  EXPECT_LE(burnt.timed, kLong);
  EXPECT_EQ(InBuckets(burnt), burnt.timed) << "each counts once";
  EXPECT_GE(burnt.max_ns, 5 * kMs);
  EXPECT_GE(burnt.total_ns, long_bodies / kLong * burnt.timed);
  EXPECT_LT(burnt.total_ns, burnt.timed * 5 * kMs * 8) << "not counted for 8";
}

TEST_F(MetricsTest, AServiceReadsItsOwnFigures) {
  Start();
  ASSERT_EQ(InitService("reads", kPlain + "ReadsStats"), 1);
  EXPECT_EQ(ServiceCall("reads").Send(), 1);
  EXPECT_EQ(ServiceCall("reads").With("refuse").Send(), 0);
  ServiceCall fourth("reads");
  EXPECT_EQ(fourth.Send(), 1);
  // Init, two commands before, and this one, which is in flight.
  EXPECT_TRUE(tbtest::Has(fourth,
                          "SetError(active=true name=reads begun=4 succeeded=2 failed=1 "
                          "returnedFalse=1 inFlight=1 timed=true,0,)"))
      << fourth.calls.back();
}

TEST_F(MetricsTest, FreshThreadsLoseNoCountsAndLeaveNoCounters) {
  Start();
  ASSERT_EQ(InitService("sleeps", kPlain + "Sleeps"), 1);
  const int64_t live = TbLiveCallCounters();
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
      threads.emplace_back([] { EXPECT_EQ(ServiceCall("sleeps").With("ms", "0").Send(), 1); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(TbLiveCallCounters(), live);
  Stats stats;
  EXPECT_EQ(stats.Of("sleeps").begun[TB_CALL_COMMAND], 100u);
  EXPECT_EQ(stats.Of("sleeps").succeeded, 101u);
}

TEST_F(MetricsTest, WithoutFiguresNothingIsCounted) {
  Start("-Dtbjava.metrics=false");
  ASSERT_EQ(InitService("sleeps", kPlain + "Sleeps"), 1);
  EXPECT_EQ(ServiceCall("sleeps").With("ms", "0").Send(), 1);
  Stats stats;
  EXPECT_EQ(stats.Of("sleeps").begun[TB_CALL_INIT], 0u);
  EXPECT_EQ(stats.Of("sleeps").succeeded, 0u);
  EXPECT_EQ(stats.Totals().succeeded, 0u);
  EXPECT_EQ(stats.snapshot().accounting, 0);
}

// What Burns measured itself and reported.
struct Burnt {
  uint64_t cpu_ns = 0, bytes = 0;            // of its commands' bodies, summed
  uint64_t task_cpu_ns = 0, task_bytes = 0;  // of all its tasks so far
};

// One command of Burns with `parameters`, its own figures added to *burnt.
void Burn(const std::vector<std::pair<std::string, std::string>>& parameters, Burnt* burnt) {
  ServiceCall call("burns");
  for (const auto& parameter : parameters) call.With(parameter.first, parameter.second);
  ASSERT_EQ(call.Send(), 1);
  unsigned long long cpu = 0, bytes = 0, task_cpu = 0, task_bytes = 0;
  ASSERT_EQ(
      sscanf(call.calls.back().c_str(), "SetError(cpu=%llu bytes=%llu taskcpu=%llu taskbytes=%llu",
             &cpu, &bytes, &task_cpu, &task_bytes),
      4)
      << call.calls.back();
  burnt->cpu_ns += cpu;
  burnt->bytes += bytes;
  burnt->task_cpu_ns = task_cpu;
  burnt->task_bytes = task_bytes;
}

// With accounting a call is measured with its thread's CPU clock and the VM's
// count of its allocated bytes, and the figures are estimated from the
// measured calls.
class AccountingTest : public MetricsTest {
 protected:
  void SetUp() override {
    Start("-Dtbjava.accounting=true");
    ASSERT_EQ(InitService("burns", kPlain + "Burns"), 1);
  }
};

TEST_F(AccountingTest, LongCallsAreEachMeasured) {
  Burnt warm;
  Burn({{"cpu_us", "1000"}, {"bytes", "65536"}}, &warm);
  TbResetServiceStats();
  constexpr uint64_t kCalls = 30;
  Burnt burnt;
  for (uint64_t i = 0; i < kCalls; ++i) {
    Burn({{"cpu_us", "15000"}, {"bytes", std::to_string(4 << 20)}}, &burnt);
  }
  ASSERT_GE(burnt.cpu_ns, kCalls * 15 * kMs);
  ASSERT_GE(burnt.bytes, kCalls * (4 << 20));
  Stats stats;
  EXPECT_EQ(stats.snapshot().accounting, 1);
  const TbServiceStats& burns = stats.Of("burns");
  EXPECT_EQ(burns.measured, kCalls);
  // The call measured from outside holds the body that the service measured
  // itself, and a little more (the call helper, the report, and on the
  // checking VM some 5% besides): within 10% and a millisecond a call.
  EXPECT_GE(burns.cpu_ns, burnt.cpu_ns);
  EXPECT_LE(burns.cpu_ns, burnt.cpu_ns * 11 / 10 + kCalls * kMs);
  EXPECT_GE(burns.allocated_bytes, burnt.bytes);
  EXPECT_LE(burns.allocated_bytes, burnt.bytes + kCalls * (16 << 10));
  EXPECT_EQ(burns.tasks, 0u);
}

TEST_F(AccountingTest, ShortCallsAreSampledAndEstimated) {
  Burnt warm;
  // Warm up, so that the burning loop runs compiled.
  for (int i = 0; i < 300; ++i) Burn({{"cpu_us", "10"}, {"bytes", "8192"}}, &warm);
  TbResetServiceStats();
  constexpr uint64_t kCalls = 3000;
  Burnt burnt;
  for (uint64_t i = 0; i < kCalls; ++i) Burn({{"cpu_us", "10"}, {"bytes", "8192"}}, &burnt);
  Stats stats;
  const TbServiceStats& burns = stats.Of("burns");
  // Calls of some 20 us are measured at a chance of a tenth or so where a
  // measurement costs a microsecond or more: fewer than all, more than a few.
  EXPECT_LT(burns.measured, kCalls);
  EXPECT_GT(burns.measured, 30u);
  // The estimate lies within a quarter of what the service measured itself,
  // with the call's own time on top: at most its wall time, which the calls
  // cannot have burnt more of (however slow the build or loaded the machine).
  EXPECT_GE(burns.cpu_ns, burnt.cpu_ns * 3 / 4);
  EXPECT_LE(burns.cpu_ns, burns.total_ns * 5 / 4);
  EXPECT_GE(burns.allocated_bytes, burnt.bytes * 3 / 4);
  EXPECT_LE(burns.allocated_bytes, (burnt.bytes + kCalls * 1024) * 5 / 4);
}

TEST_F(AccountingTest, TasksOfServiceExecutorsCountForTheirService) {
  Burnt before;
  Burn({{"task", ""}, {"cpu_us", "1000"}, {"bytes", "65536"}}, &before);
  TbResetServiceStats();
  constexpr uint64_t kTasks = 5;
  Burnt burnt;
  for (uint64_t i = 0; i < kTasks; ++i) {
    Burn({{"task", ""}, {"cpu_us", "20000"}, {"bytes", std::to_string(2 << 20)}}, &burnt);
  }
  const uint64_t task_cpu = burnt.task_cpu_ns - before.task_cpu_ns;
  const uint64_t task_bytes = burnt.task_bytes - before.task_bytes;
  ASSERT_GE(task_cpu, kTasks * 20 * kMs);
  Stats stats;
  const TbServiceStats& burns = stats.Of("burns");
  EXPECT_EQ(burns.tasks, kTasks);
  EXPECT_GE(burns.task_cpu_ns, task_cpu);
  EXPECT_LE(burns.task_cpu_ns, task_cpu * 11 / 10 + kTasks * kMs);
  EXPECT_GE(burns.task_allocated_bytes, task_bytes);
  EXPECT_LE(burns.task_allocated_bytes, task_bytes + kTasks * (16 << 10));
  // The commands only waited for them.
  EXPECT_LT(burns.cpu_ns, task_cpu / 4);
  EXPECT_EQ(ExitService("burns"), 1);
}

}  // namespace
