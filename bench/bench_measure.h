// Measuring one benchmark case: a pool of host threads runs the library's
// side and the raw side of the case in alternating timed rounds, and the
// results become one row of the final table.

#ifndef TBJAVA_BENCH_BENCH_MEASURE_H_
#define TBJAVA_BENCH_BENCH_MEASURE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbbench {

using Clock = std::chrono::steady_clock;

// Latencies in nanoseconds, in buckets 1/64 of a power of two wide (values
// below 64 exactly), so percentiles are within 1.6%; the maximum is exact.
// Not thread-safe: one per thread, merged afterwards.
class Histogram {
 public:
  void Add(uint64_t ns) {
    ++counts_[Index(ns)];
    ++total_;
    if (ns > max_) max_ = ns;
  }
  void Merge(const Histogram& other);
  uint64_t total() const { return total_; }
  uint64_t max() const { return max_; }
  // The value below which the fraction `q` of the samples lie (midpoint of
  // its bucket, at most the maximum); 0 without samples.
  uint64_t Percentile(double q) const;

 private:
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = kSub * (64 - kSubBits + 1);
  static int Index(uint64_t ns) {
    if (ns < kSub) return static_cast<int>(ns);
    const int e = 63 - __builtin_clzll(ns);
    return (e - kSubBits + 1) * kSub + static_cast<int>((ns >> (e - kSubBits)) & (kSub - 1));
  }
  static uint64_t Lower(int index);

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

// How a round is timed: throughput rounds read no clock between operations
// (the time per operation is the round's time over the count); latency
// rounds read the clock once per operation and fill a histogram.
enum class Timing { kThroughput, kLatency };

// One thread's share of one round.
struct Recorder {
  int64_t count = 0;
  int64_t failures = 0;
  int64_t elapsed_ns = 0;
  Histogram histogram;  // latency rounds only
};

// Runs `op` (which returns true on success) until `stop` is set, counting
// and timing it into `recorder` as `timing` says.
template <typename Op>
void RunLoop(const std::atomic<bool>& stop, Timing timing, Recorder& recorder, Op&& op) {
  int64_t count = 0;
  int64_t failures = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point end;
  if (timing == Timing::kThroughput) {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!op()) ++failures;
      ++count;
    }
    end = Clock::now();
  } else {
    Clock::time_point before = start;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!op()) ++failures;
      const Clock::time_point after = Clock::now();
      recorder.histogram.Add(static_cast<uint64_t>((after - before).count()));
      before = after;
      ++count;
    }
    end = before;
  }
  recorder.count += count;
  recorder.failures += failures;
  recorder.elapsed_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

struct Worker;

// What a case does on each of its threads. `round` runs one round on the
// worker's thread: RunLoop(worker.stop(), timing, recorder, op) with the
// side's operation, or something that ends up there (a command whose Java
// code calls back into the benchmark).
struct Side {
  void (*round)(Worker& worker, Timing timing, Recorder& recorder);
};

struct Case {
  // On each worker's thread before the first round and after the last.
  void (*setup)(Worker& worker) = nullptr;
  void (*teardown)(Worker& worker) = nullptr;
  Side library;
  Side raw;
  // Operations of the case per timed operation (the time shown is per one).
  int64_t unit_per_op = 1;
  bool latency = true;  // run latency rounds too
};

// One thread of a case's pool, with room for what the case keeps per thread.
struct Worker {
  int index = 0;
  const std::atomic<bool>* stop_flag = nullptr;
  void* env = nullptr;           // the thread's JNIEnv*, when the case keeps it
  void* host = nullptr;          // the case's host object for this thread
  bool ok = true;                // setup succeeded
  Timing timing = Timing::kThroughput;
  Recorder* recorder = nullptr;  // of the round in progress
  bool raw = false;              // the round in progress is the raw side's

  const std::atomic<bool>& stop() const { return *stop_flag; }
};

// The figures of one side of a case.
struct SideResult {
  double ns_per_unit = 0;      // time per operation: median of the rounds' means
  int64_t units = 0;           // operations in the throughput rounds
  int64_t failures = 0;
  int64_t min_per_thread = 0;  // fewest and most operations one thread completed
  int64_t max_per_thread = 0;  // in all throughput rounds together
  uint64_t p50 = 0, p99 = 0, p999 = 0, max = 0;  // ns, latency rounds
  bool has_latency = false;
};

// How the library's side and the raw side compared round by round: each
// throughput round of the library against the raw round next to it in time
// (they alternate, so the two of a pair saw the same load of the machine).
struct RoundRatios {
  int rounds = 0;  // pairs of throughput rounds
  double min = 0, median = 0, max = 0;  // library time over raw time
};

// One row of the final table.
struct Row {
  int order = 0;  // place in the table
  std::string name;
  std::string baseline;  // what the raw side does
  int threads = 1;
  SideResult library;
  SideResult raw;
  RoundRatios ratios;  // none for the 1 M case
  std::string notes;  // extra figures, for the 1 M case
};

struct RoundPlan {
  int rounds = 7;
  std::chrono::milliseconds round_time{150};
  std::chrono::milliseconds warmup_time{100};
};

// Runs `c` on `threads` threads: a warm-up round of each side, then
// `plan.rounds` times a throughput round of each side and, when the case
// asks, a latency round of each side, the side that goes first alternating.
// False when a worker's setup failed.
bool MeasureCase(const Case& c, int threads, const RoundPlan& plan, SideResult* library,
                 SideResult* raw, RoundRatios* ratios);

// The ratios of paired rounds: library[i] / raw[i] (times per operation).
RoundRatios PairedRatios(const std::vector<double>& library, const std::vector<double>& raw);

// Text of rows for the other process of the benchmark, and back.
std::string SerializeRow(const Row& row);
bool ParseRow(const std::string& line, Row* row);

// The final table, in Markdown.
std::string FormatTable(std::vector<Row> rows);
std::string FormatNs(double ns);

}  // namespace tbbench

#endif  // TBJAVA_BENCH_BENCH_MEASURE_H_
