/*
 * Runs both sides of a benchmark case on one pool of threads, reduces what the threads recorded to
 * the figures of a table row, and turns rows into text. MeasureCase drives the measuring: each
 * Pool::Round fills one Recorder per thread, an Accumulator per side adds them up, and
 * PairedRatios compares the sides round by round. The recorders are reused, so a round's result
 * has to be taken over before the next round starts. A finished row travels as one tab-separated
 * line through SerializeRow and ParseRow, whose field order has to agree, and FormatTable lays the
 * rows out.
 */
#include "bench/bench_measure.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

namespace tbbench {

void Histogram::Merge(const Histogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
  max_ = std::max(max_, other.max_);
}

// The inverse of Index: the smallest value that falls into the bucket. From 64 up each power of
// two has 64 buckets, so index / 64 gives the exponent and index % 64 the bits after the leading
// one. Index puts 1000 into bucket 317; here 317 / 64 = 4 makes e = 9, 317 % 64 is 61, and (64 +
// 61) << 3 is 1000 again.
uint64_t Histogram::Lower(int index) {
  if (index < kSub) return static_cast<uint64_t>(index);
  const int e = index / kSub + kSubBits - 1;
  const uint64_t sub = static_cast<uint64_t>(index % kSub);
  return (kSub + sub) << (e - kSubBits);
}

uint64_t Histogram::Percentile(double q) const {
  if (total_ == 0) return 0;
  // Adding just under one before the cut to an integer rounds the rank up: 0.99 of 250 samples is
  // 247.5 and becomes rank 248. The clamp below keeps the rank between 1 and total_, so q = 0
  // finds the first sample.
  uint64_t target = static_cast<uint64_t>(q * static_cast<double>(total_) + 0.999999);
  target = std::max<uint64_t>(1, std::min(target, total_));
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= target) {
      const uint64_t low = Lower(i);
      // For the last bucket Lower(i + 1) would be 2^64 and wraps to 0; the unsigned subtraction
      // still yields the right width, 2^57.
      const uint64_t width = i < kSub ? 1 : Lower(i + 1) - low;
      // A single sample of 1000 lies in the bucket from 1000 to 1007, whose midpoint 1004 is above
      // it; the minimum with max_ brings the answer back to 1000.
      return std::min(max_, low + width / 2);
    }
  }
  return max_;
}

namespace {

// The threads of one case. Each runs the case's setup, then the rounds it is
// handed, then the teardown when the pool goes.
// Thread-safe: driven by one thread (the benchmark's).
class Pool {
 public:
  // Returns once every thread has been through setup, so no round pays for it and ok() can read
  // what setup left in the workers. The pool keeps a reference to `c`, which has to outlive it.
  Pool(const Case& c, int threads) : case_(c), workers_(threads), recorders_(threads) {
    for (int i = 0; i < threads; ++i) {
      workers_[i].index = i;
      workers_[i].stop_flag = &stop_;
    }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Main(workers_[i]); });
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return ready_ == threads; });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock, so that a thread between testing the condition and going to sleep
      // cannot miss the wake-up.
      quit_ = true;
    }
    start_cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool ok() const {
    for (const Worker& worker : workers_) {
      if (!worker.ok) return false;
    }
    return true;
  }

  // One round of the raw side or the library's for `time`; every thread's
  // recorder.
  const std::vector<Recorder>& Round(bool raw, Timing timing, std::chrono::milliseconds time) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before the new generation is announced, because a flag left set by the last round
      // would end the loops at once. The threads of that round have all reported done by now.
      stop_.store(false);
      done_ = 0;
      raw_ = raw;
      timing_ = timing;
      ++generation_;
    }
    start_cv_.notify_all();
    std::this_thread::sleep_for(time);
    stop_.store(true);
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return done_ == static_cast<int>(workers_.size()); });
    return recorders_;
  }

 private:
  void Main(Worker& worker) {
    if (case_.setup != nullptr) case_.setup(worker);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++ready_;
    }
    done_cv_.notify_all();
    int seen = 0;
    for (;;) {
      bool raw;
      Timing timing;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Comparing generations covers spurious wake-ups as well as a round announced before this
        // thread got here: generation_ is then 1 while seen is 0, and the wait returns at once.
        // Round waits for all threads, so none can fall a whole round behind.
        start_cv_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) break;
        seen = generation_;
        raw = raw_;
        timing = timing_;
      }
      Recorder& recorder = recorders_[worker.index];
      recorder = Recorder();
      // A worker whose setup failed skips the round but still counts as done below, otherwise
      // Round would wait forever.
      if (worker.ok) {
        worker.raw = raw;
        worker.timing = timing;
        worker.recorder = &recorder;
        (raw ? case_.raw : case_.library).round(worker, timing, recorder);
        worker.recorder = nullptr;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++done_;
      }
      done_cv_.notify_all();
    }
    // Runs after a failed setup too, so a teardown has to cope with a worker that is only partly
    // prepared.
    if (case_.teardown != nullptr) case_.teardown(worker);
  }

  const Case& case_;
  std::vector<Worker> workers_;
  std::vector<Recorder> recorders_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  int ready_ = 0;       // guarded by mu_
  int done_ = 0;        // guarded by mu_
  int generation_ = 0;  // guarded by mu_
  bool quit_ = false;   // guarded by mu_
  bool raw_ = false;    // guarded by mu_
  Timing timing_ = Timing::kThroughput;  // guarded by mu_
};

// What the rounds of one side add up to: the time per operation is the
// median of the rounds' means (a round that the machine's other work slowed
// down does not count more than any other), the per-thread counts are each
// thread's operations over all throughput rounds (the threads of a pool live
// through all its rounds), the latencies those of every latency round
// together.
class Accumulator {
 public:
  void AddFailures(const std::vector<Recorder>& recorders) {
    for (const Recorder& recorder : recorders) failures_ += recorder.failures;
  }
  void AddThroughput(const std::vector<Recorder>& recorders) {
    AddFailures(recorders);
    Round round;
    int64_t elapsed_ns = 0;
    if (per_thread_.size() < recorders.size()) per_thread_.resize(recorders.size());
    for (size_t i = 0; i < recorders.size(); ++i) {
      round.count += recorders[i].count;
      // The threads' times are added, so the quotient is thread time per operation and does not
      // fall merely because more threads run: 4 threads of 150 ms that complete 1,000,000
      // operations together give 600 ns.
      elapsed_ns += recorders[i].elapsed_ns;
      per_thread_[i] += recorders[i].count;
    }
    round.ns_per_op = round.count > 0 ? static_cast<double>(elapsed_ns) / round.count : 0;
    rounds_.push_back(round);
  }
  void AddLatency(const std::vector<Recorder>& recorders) {
    AddFailures(recorders);
    for (const Recorder& recorder : recorders) histogram_->Merge(recorder.histogram);
  }
  // The time per operation of each throughput round, in order.
  std::vector<double> RoundTimes() const {
    std::vector<double> times;
    for (const Round& round : rounds_) times.push_back(round.ns_per_op);
    return times;
  }

  SideResult Result(int64_t unit_per_op) const {
    SideResult result;
    result.failures = failures_;
    if (!rounds_.empty()) {
      // Sorted in a copy, because RoundTimes has to return the rounds in the order they ran.
      std::vector<Round> by_time = rounds_;
      std::sort(by_time.begin(), by_time.end(),
                [](const Round& a, const Round& b) { return a.ns_per_op < b.ns_per_op; });
      // One timed operation can stand for several units: 600 ns with a unit_per_op of 100 becomes
      // 6 ns.
      result.ns_per_unit = Median(by_time, [](const Round& r) { return r.ns_per_op; }) /
                           static_cast<double>(unit_per_op);
      for (const Round& round : rounds_) result.units += round.count * unit_per_op;
    }
    if (!per_thread_.empty()) {
      const auto extremes = std::minmax_element(per_thread_.begin(), per_thread_.end());
      result.min_per_thread = *extremes.first;
      result.max_per_thread = *extremes.second;
    }
    result.has_latency = histogram_->total() > 0;
    result.p50 = histogram_->Percentile(0.50);
    result.p99 = histogram_->Percentile(0.99);
    result.p999 = histogram_->Percentile(0.999);
    result.max = histogram_->max();
    return result;
  }

 private:
  struct Round {
    double ns_per_op = 0;
    int64_t count = 0;
  };
  // Expects `sorted` in ascending order and not empty; an even number of rounds gives the mean of
  // the middle two.
  template <typename Value>
  static double Median(const std::vector<Round>& sorted, Value&& value) {
    const size_t n = sorted.size();
    return n % 2 == 1 ? value(sorted[n / 2]) : (value(sorted[n / 2 - 1]) + value(sorted[n / 2])) / 2;
  }

  std::vector<Round> rounds_;
  std::vector<int64_t> per_thread_;  // operations of each thread, all rounds
  int64_t failures_ = 0;
  std::unique_ptr<Histogram> histogram_ = std::make_unique<Histogram>();
};

}  // namespace

// Compares within each pair first, so that load which slowed both rounds of a pair largely cancels
// out. A raw time of 0 drops its pair, and with no pair left the result keeps rounds = 0. Library
// times 100, 120, 90 against raw 50, 40, 45 give 2, 3, 2: minimum 2, median 2, maximum 3.
RoundRatios PairedRatios(const std::vector<double>& library, const std::vector<double>& raw) {
  std::vector<double> ratios;
  for (size_t i = 0; i < library.size() && i < raw.size(); ++i) {
    if (raw[i] > 0) ratios.push_back(library[i] / raw[i]);
  }
  RoundRatios result;
  if (ratios.empty()) return result;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  result.rounds = static_cast<int>(n);
  result.min = ratios.front();
  result.max = ratios.back();
  result.median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  return result;
}

bool MeasureCase(const Case& c, int threads, const RoundPlan& plan, SideResult* library,
                 SideResult* raw, RoundRatios* ratios) {
  Pool pool(c, threads);
  if (!pool.ok()) return false;
  Accumulator accumulators[2];  // library, raw
  // The bool is also the index: false picks the library's accumulator, true the raw side's. Of a
  // warm-up only the failures are kept.
  for (bool side_raw : {false, true}) {
    accumulators[side_raw].AddFailures(pool.Round(side_raw, Timing::kThroughput, plan.warmup_time));
  }
  for (int round = 0; round < plan.rounds; ++round) {
    // Even rounds start with the library and odd ones with the raw side, so a steady drift in the
    // machine's speed does not favour one of them. Each pass adds one throughput round to both
    // sides, which keeps the two RoundTimes lists aligned for the pairing.
    const bool raw_first = round % 2 == 1;
    for (bool side_raw : {raw_first, !raw_first}) {
      accumulators[side_raw].AddThroughput(
          pool.Round(side_raw, Timing::kThroughput, plan.round_time));
    }
    if (!c.latency) continue;
    for (bool side_raw : {raw_first, !raw_first}) {
      accumulators[side_raw].AddLatency(pool.Round(side_raw, Timing::kLatency, plan.round_time));
    }
  }
  *library = accumulators[0].Result(c.unit_per_op);
  *raw = accumulators[1].Result(c.unit_per_op);
  *ratios = PairedRatios(accumulators[0].RoundTimes(), accumulators[1].RoundTimes());
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// Writes ten fields, each led by a tab, in the order GetSide reads them. 17 significant digits
// bring a double back unchanged.
void PutSide(std::ostringstream& out, const SideResult& side) {
  char text[256];
  snprintf(text, sizeof(text),
           "\t%.17g\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%" PRIu64 "\t%" PRIu64
           "\t%" PRIu64 "\t%" PRIu64 "\t%d",
           side.ns_per_unit, side.units, side.failures, side.min_per_thread, side.max_per_thread,
           side.p50, side.p99, side.p999, side.max, side.has_latency ? 1 : 0);
  out << text;
}

bool GetSide(const std::vector<std::string>& fields, size_t at, SideResult* side) {
  if (fields.size() < at + 10) return false;
  side->ns_per_unit = strtod(fields[at].c_str(), nullptr);
  side->units = strtoll(fields[at + 1].c_str(), nullptr, 10);
  side->failures = strtoll(fields[at + 2].c_str(), nullptr, 10);
  side->min_per_thread = strtoll(fields[at + 3].c_str(), nullptr, 10);
  side->max_per_thread = strtoll(fields[at + 4].c_str(), nullptr, 10);
  side->p50 = strtoull(fields[at + 5].c_str(), nullptr, 10);
  side->p99 = strtoull(fields[at + 6].c_str(), nullptr, 10);
  side->p999 = strtoull(fields[at + 7].c_str(), nullptr, 10);
  side->max = strtoull(fields[at + 8].c_str(), nullptr, 10);
  side->has_latency = fields[at + 9] == "1";
  return true;
}

std::string Ratio(double library, double raw) {
  if (raw <= 0) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.2fx", library / raw);
  return text;
}

std::string Pair(uint64_t library, uint64_t raw) {
  return FormatNs(static_cast<double>(library)) + " / " + FormatNs(static_cast<double>(raw));
}

std::string Spread(const SideResult& side) {
  char text[64];
  snprintf(text, sizeof(text), "%" PRId64 "-%" PRId64 " (%.2fx)", side.min_per_thread,
           side.max_per_thread,
           side.min_per_thread > 0
               ? static_cast<double>(side.max_per_thread) / static_cast<double>(side.min_per_thread)
               : 0.0);
  return text;
}

std::string RoundSpread(const RoundRatios& ratios) {
  if (ratios.rounds == 0) return "";
  char text[96];
  snprintf(text, sizeof(text), "%.2f / %.2f / %.2fx (%d)", ratios.min, ratios.median, ratios.max,
           ratios.rounds);
  return text;
}

}  // namespace

// Name, baseline and notes go out as they are, so they must not hold tabs or line breaks, which
// would shift or cut the fields for ParseRow.
std::string SerializeRow(const Row& row) {
  std::ostringstream out;
  out << row.order << '\t' << row.name << '\t' << row.baseline << '\t' << row.threads << '\t'
      << row.notes;
  PutSide(out, row.library);
  PutSide(out, row.raw);
  char ratios[128];
  snprintf(ratios, sizeof(ratios), "\t%d\t%.17g\t%.17g\t%.17g", row.ratios.rounds, row.ratios.min,
           row.ratios.median, row.ratios.max);
  out << ratios << '\n';
  return out.str();
}

bool ParseRow(const std::string& line, Row* row) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // 5 leading fields, 10 for each side and 4 for the ratios make 29. The check comes before the
  // first write, so a line with another count leaves `row` as it was.
  if (fields.size() != 29) return false;
  row->order = atoi(fields[0].c_str());
  row->name = fields[1];
  row->baseline = fields[2];
  row->threads = atoi(fields[3].c_str());
  row->notes = fields[4];
  row->ratios.rounds = atoi(fields[25].c_str());
  row->ratios.min = strtod(fields[26].c_str(), nullptr);
  row->ratios.median = strtod(fields[27].c_str(), nullptr);
  row->ratios.max = strtod(fields[28].c_str(), nullptr);
  return GetSide(fields, 5, &row->library) && GetSide(fields, 15, &row->raw);
}

// The unit is chosen before rounding, and the digits shrink as the value grows: 850 prints as "850
// ns", 1500 as "1.50 us", 12345 as "12.3 us" and 2500000 as "2.50 ms".
std::string FormatNs(double ns) {
  char text[32];
  if (ns < 1000) {
    snprintf(text, sizeof(text), "%.0f ns", ns);
  } else if (ns < 10000) {
    snprintf(text, sizeof(text), "%.2f us", ns / 1000);
  } else if (ns < 1000000) {
    snprintf(text, sizeof(text), "%.1f us", ns / 1000);
  } else {
    snprintf(text, sizeof(text), "%.2f ms", ns / 1000000);
  }
  return text;
}

// Takes the rows by value because it sorts them; rows of equal order stay in the order they came.
// Each row has to fill the header's 13 columns, so figures that do not apply become empty cells.
std::string FormatTable(std::vector<Row> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.order < b.order; });
  std::ostringstream out;
  out << "| case | threads | library | raw | ratio | rounds: min / median / max | p50 lib / raw "
         "| p99 lib / raw | p99.9 lib / raw | max lib / raw | per thread lib | per thread raw "
         "| notes |\n"
      << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n";
  for (const Row& row : rows) {
    const SideResult& lib = row.library;
    const SideResult& raw = row.raw;
    // Latencies are shown only when both sides have samples, and a spread between threads needs
    // more than one thread.
    const bool latency = lib.has_latency && raw.has_latency;
    const bool spread = row.threads > 1;
    std::string notes = row.notes;
    if (lib.failures > 0 || raw.failures > 0) {
      char text[128];
      snprintf(text, sizeof(text), "FAILED: %" PRId64 " library, %" PRId64 " raw operations",
               lib.failures, raw.failures);
      notes = notes.empty() ? text : notes + "; " + text;
    }
    out << "| " << row.name << " | " << row.threads << " | " << FormatNs(lib.ns_per_unit) << " | "
        << FormatNs(raw.ns_per_unit) << " | " << Ratio(lib.ns_per_unit, raw.ns_per_unit) << " | "
        << RoundSpread(row.ratios) << " | " << (latency ? Pair(lib.p50, raw.p50) : "") << " | "
        << (latency ? Pair(lib.p99, raw.p99) : "") << " | "
        << (latency ? Pair(lib.p999, raw.p999) : "") << " | "
        << (latency ? Pair(lib.max, raw.max) : "") << " | " << (spread ? Spread(lib) : "")
        << " | " << (spread ? Spread(raw) : "") << " | " << notes << " |\n";
  }
  // What each raw side does, once per case.
  std::map<std::string, std::string> seen;
  out << "\nRaw sides:\n";
  for (const Row& row : rows) {
    // The insertion succeeds only for a new name, so a case measured with several thread counts is
    // listed once, with the baseline of its first row.
    if (seen.emplace(row.name, row.baseline).second) {
      out << "- " << row.name << ": " << row.baseline << "\n";
    }
  }
  return out.str();
}

}  // namespace tbbench
