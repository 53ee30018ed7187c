/*
 * Counts and times calls for each thread and slot, and adds them up on demand. A thread's state
 * holds a table of counters by slot; folding moves them into totals for ended threads, and a sum
 * adds tables and totals under the registry's lock. Maxima belong to windows named by one 64-bit
 * word, resets in the high half and reads in the low: moving the word on makes older maxima stale,
 * and they are dropped where they are next loaded or added to. Times are kept in ticks, which
 * TbCallNsPerTick converts.
 */
#include "bridge/threads/call_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

uint64_t TbMonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

namespace tb_call_clock {
namespace {

// The kernel keeps its own time with the time-stamp counter only when the
// counter runs at one rate on every processor and never stops.
bool KernelClockIsTsc() {
  // When the file cannot be opened, the answer is no and the monotonic clock is used. The "e"
  // closes the descriptor in a program started by exec.
  FILE* file = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (file == nullptr) return false;
  char name[32] = {};
  const bool read = fgets(name, sizeof(name), file) != nullptr;
  fclose(file);
  // fgets keeps the line's end, so the name is compared with it.
  return read && strcmp(name, "tsc\n") == 0;
}

// Both clocks at one instant: the counter read between two reads of the
// monotonic clock that lie closest together of a few tries (a thread that is
// preempted between them would skew the pair).
struct Pair {
  uint64_t ticks;
  uint64_t ns;
};
// The counter value is paired with the middle of the two clock reads around it: reads of 1000 and
// 1040 ns give a gap of 40 and the time 1020. The error is at most half the gap, hence the choice
// of the narrowest of the tries.
Pair ReadPair() {
  Pair best{0, 0};
  uint64_t best_gap = UINT64_MAX;
  for (int i = 0; i < 8; ++i) {
    const uint64_t before = TbMonotonicNs();
    const uint64_t ticks = __rdtsc();
    const uint64_t after = TbMonotonicNs();
    if (after - before < best_gap) {
      best_gap = after - before;
      best = Pair{ticks, before + (after - before) / 2};
    }
  }
  return best;
}

}  // namespace

}  // namespace tb_call_clock

// Decided once, as the globals are constructed. Changing use_tsc later would mix ticks of two
// clocks in the same counters and make `origin` useless for the conversion.
TbCallLine::TbCallLine() : use_tsc(tb_call_clock::KernelClockIsTsc()) {}

// Must stay defined before `origin`, whose initializer reads use_tsc: within one source file such
// objects are initialized in the order of their definitions.
TbCallLine TbCallGlobals;

namespace tb_call_clock {
namespace {
// Where the conversion of ticks starts.
const Pair origin = TbCallGlobals.use_tsc ? ReadPair() : Pair{0, TbMonotonicNs()};
}  // namespace
}  // namespace tb_call_clock

// Measures the rate from `origin` to now: 30000000 ticks over 10000000 ns give about 0.333.
// Without the time-stamp counter a tick is a nanosecond and the factor is 1. A call made within
// ten milliseconds of the start sleeps until they are over, so it does not belong on the path of a
// call.
double TbCallNsPerTick() {
  using namespace tb_call_clock;
  if (!TbCallGlobals.use_tsc) return 1.0;
  // Ten milliseconds against pairs read within a microsecond or so: parts in
  // ten thousand at worst, and better the longer the library ran.
  while (TbMonotonicNs() - origin.ns < 10000000) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  const Pair now = ReadPair();
  return static_cast<double>(now.ns - origin.ns) / static_cast<double>(now.ticks - origin.ticks);
}

// The exclusive upper end of a bucket, in ticks. Bucket 0 ends at 64; from there each power of two
// is split into four equal buckets. Indexes 1 to 4 end at 80, 96, 112 and 128, and index 5 has e =
// 7 and sub = 0, so it ends at 5 << 5 = 160. The last bucket takes all longer calls.
uint64_t TbLatencyBucketEnd(int index) {
  if (index >= kTbLatencyBuckets - 1) return UINT64_MAX;
  if (index <= 0) return 64;
  const int e = 6 + (index - 1) / 4;
  const uint64_t sub = static_cast<uint64_t>((index - 1) % 4);
  return (4 + sub + 1) << (e - 2);
}

uint64_t TbCallFigures::Begun() const {
  uint64_t total = 0;
  for (uint64_t count : begun) total += count;
  return total;
}

uint64_t TbCallFigures::Ended() const {
  uint64_t total = 0;
  for (uint64_t count : ended) total += count;
  return total;
}

// Counts and times add up, while maxima take the larger value. Both sides must already be brought
// to the same windows (KeepCurrentMaxima), or a stale maximum would win.
void TbCallFigures::Add(const TbCallFigures& other) {
  for (int i = 0; i < kTbCallKinds; ++i) begun[i] += other.begun[i];
  for (int i = 0; i < kTbCallResults; ++i) ended[i] += other.ended[i];
  wall_ticks += other.wall_ticks;
  max_since_reset = std::max(max_since_reset, other.max_since_reset);
  max_since_read = std::max(max_since_read, other.max_since_read);
  for (int i = 0; i < kTbLatencyBuckets; ++i) buckets[i] += other.buckets[i];
  measured += other.measured;
  cpu_ns += other.cpu_ns;
  allocated_bytes += other.allocated_bytes;
  tasks += other.tasks;
  task_cpu_ns += other.task_cpu_ns;
  task_allocated_bytes += other.task_allocated_bytes;
  timed += other.timed;
}

// REQUIRES: `earlier` is a former reading of the same figures, so that no count here is below its
// counterpart. The maxima stay those of the later reading, since a maximum cannot be subtracted.
TbCallFigures TbCallFigures::Since(const TbCallFigures& earlier) const {
  TbCallFigures delta = *this;
  for (int i = 0; i < kTbCallKinds; ++i) delta.begun[i] -= earlier.begun[i];
  for (int i = 0; i < kTbCallResults; ++i) delta.ended[i] -= earlier.ended[i];
  delta.wall_ticks -= earlier.wall_ticks;
  for (int i = 0; i < kTbLatencyBuckets; ++i) delta.buckets[i] -= earlier.buckets[i];
  delta.measured -= earlier.measured;
  delta.cpu_ns -= earlier.cpu_ns;
  delta.allocated_bytes -= earlier.allocated_bytes;
  delta.tasks -= earlier.tasks;
  delta.task_cpu_ns -= earlier.task_cpu_ns;
  delta.task_allocated_bytes -= earlier.task_allocated_bytes;
  delta.timed -= earlier.timed;
  return delta;
}

// Finds the bucket that holds the wanted rank and interpolates linearly in it. With ten calls in
// bucket 1 (64 to 80), q = 0.5 and max = 72, the rank is 5, the end is cut to 72, and the result
// is 64 + 0.5 * 8 = 68. Gives 0 when no call was measured.
uint64_t TbCallFigures::PercentileTicks(double q, uint64_t max) const {
  uint64_t total = 0;
  for (uint64_t count : buckets) total += count;
  if (total == 0) return 0;
  q = std::min(1.0, std::max(0.0, q));
  const double rank = q * static_cast<double>(total);
  uint64_t below = 0;
  for (int i = 0; i < kTbLatencyBuckets; ++i) {
    if (buckets[i] == 0) continue;
    if (static_cast<double>(below + buckets[i]) >= rank) {
      const uint64_t begin = i == 0 ? 0 : TbLatencyBucketEnd(i - 1);
      // The cut to `max` gives the open-ended last bucket a usable end. Taking `begin` when `max`
      // lies below it keeps end - begin from wrapping around.
      const uint64_t end = std::min(TbLatencyBucketEnd(i), std::max(max, begin));
      const double within = (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
      const uint64_t value =
          begin + static_cast<uint64_t>(within * static_cast<double>(end - begin));
      return std::min(value, max);
    }
    below += buckets[i];
  }
  return max;
}

namespace {

// Starts at 1, so slot 0 is not among the first ones handed out.
std::atomic<uint32_t> next_slot{1};
// Blocks of TbCallCounters now allocated: raised in TbMakeCallCounters, lowered when its table
// cannot be had and when a thread's counters are folded.
std::atomic<int64_t> live_counters{0};

// The figures of ended threads, by slot, with the epochs their maxima
// belong to. Guarded by the registry's lock (TbThreadScan); made on first
// use and never destroyed, as the registry.
struct Departed {
  std::vector<TbCallFigures> figures;
  std::vector<uint64_t> epochs;
};
Departed& TheDeparted() {
  static Departed* departed = new Departed;
  return *departed;
}

// Keeps of the maxima measured in the windows of `seen` those that belong to
// the windows of `now`.
void KeepCurrentMaxima(uint64_t seen, uint64_t now, uint64_t* since_reset, uint64_t* since_read) {
  // An equal word means that both maxima are current. A move from resets 3, reads 7 to resets 3,
  // reads 8 drops only the maximum since the last read; a move to resets 4 drops both.
  if (seen == now) return;
  *since_read = 0;
  if ((seen ^ now) >> 32) *since_reset = 0;
}

// One thread's counters as figures of the windows of `now`.
TbCallFigures Load(const TbCallCounters& counters, uint64_t now) {
  // The owner may go on counting meanwhile, so the figures are not one instant's picture.
  TbCallFigures figures;
  // Ends first: a call's begin is counted before its end.
  figures.ended[static_cast<int>(TbCallResult::kOk)] = counters.ok.load(std::memory_order_acquire);
  // Result i is kept at failed[i - 1], because kOk has a counter of its own.
  for (int i = 1; i < kTbCallResults; ++i) {
    figures.ended[i] = counters.failed[i - 1].load(std::memory_order_acquire);
  }
  // A kind added to TbCallKind needs its line here: the loop below reads through each pointer, and
  // one left null would crash.
  const TbCount* begun[kTbCallKinds] = {};
  begun[static_cast<int>(TbCallKind::kInit)] = &counters.inits;
  begun[static_cast<int>(TbCallKind::kCommand)] = &counters.commands;
  begun[static_cast<int>(TbCallKind::kExit)] = &counters.exits;
  begun[static_cast<int>(TbCallKind::kRender)] = &counters.renders;
  begun[static_cast<int>(TbCallKind::kRun)] = &counters.runs;
  for (int i = 0; i < kTbCallKinds; ++i) {
    figures.begun[i] = begun[i]->load(std::memory_order_relaxed);
  }
  figures.wall_ticks = counters.wall_ticks.load(std::memory_order_relaxed);
  figures.max_since_reset = counters.max_since_reset.load(std::memory_order_relaxed);
  figures.max_since_read = counters.max_since_read.load(std::memory_order_relaxed);
  // Drops stale maxima from the copy only; the thread's own counters are left as they are.
  KeepCurrentMaxima(counters.epochs.load(std::memory_order_relaxed), now, &figures.max_since_reset,
                    &figures.max_since_read);
  for (int i = 0; i < kTbLatencyBuckets; ++i) {
    figures.buckets[i] = counters.buckets[i].load(std::memory_order_relaxed);
  }
  figures.measured = counters.measured.load(std::memory_order_relaxed);
  figures.cpu_ns = counters.cpu_ns.load(std::memory_order_relaxed);
  figures.allocated_bytes = counters.allocated_bytes.load(std::memory_order_relaxed);
  figures.tasks = counters.tasks.load(std::memory_order_relaxed);
  figures.task_cpu_ns = counters.task_cpu_ns.load(std::memory_order_relaxed);
  figures.task_allocated_bytes = counters.task_allocated_bytes.load(std::memory_order_relaxed);
  figures.timed = counters.timed.load(std::memory_order_relaxed);
  return figures;
}

// The figures of ended threads of `slot`, as of the windows of `now`.
// REQUIRES: the registry's lock is held.
TbCallFigures* DepartedOf(uint32_t slot, uint64_t now) {
  Departed& departed = TheDeparted();
  if (slot >= departed.figures.size()) {
    try {
      departed.figures.resize(slot + 1);
      departed.epochs.resize(slot + 1, now);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  TbCallFigures* figures = &departed.figures[slot];
  // The stored maxima are brought to the current windows before the caller adds to them, or an old
  // maximum would pass for a new one.
  KeepCurrentMaxima(departed.epochs[slot], now, &figures->max_since_reset,
                    &figures->max_since_read);
  departed.epochs[slot] = now;
  return figures;
}

// The splitmix64 step: spreads each input bit over the whole result, so that close addresses and
// clock readings still give unlike seeds.
uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

namespace {
uint64_t EndedOf(const TbCallCounters& counters) {
  uint64_t ended = counters.ok.load(std::memory_order_relaxed);
  for (const TbCount& count : counters.failed) ended += count.load(std::memory_order_relaxed);
  return ended;
}
}  // namespace

// Goes back to timing each call at once, giving up the untimed rest of the current cycle, and
// returns the new period. The tuning baseline moves too, so that the next retune judges only calls
// ended after this.
uint32_t TbStopSampling(TbCallCounters* counters) {
  counters->period = 1;
  counters->untimed_left = 0;
  counters->tuned_ended = EndedOf(*counters);
  counters->tuned_wall_ticks = counters->wall_ticks.load(std::memory_order_relaxed);
  return 1;
}

// Picks the period from the mean length of the calls since the last retune. With 16 calls, 8000
// ticks and short_ticks 1000, the mean is 500 and the period becomes short_period. Longer calls
// get period 1.
void TbRetuneTiming(TbCallCounters* counters) {
  const uint64_t ended = EndedOf(*counters);
  const uint64_t wall = counters->wall_ticks.load(std::memory_order_relaxed);
  const uint64_t calls = ended - counters->tuned_ended;
  const uint64_t ticks = wall - counters->tuned_wall_ticks;
  counters->tuned_ended = ended;
  counters->tuned_wall_ticks = wall;
  // The mean of the calls since the last retune below short_ticks. A cycle
  // begun goes on untimed to its end: its timed call stands for it already.
  const uint64_t short_ticks = TbCallGlobals.short_ticks.load(std::memory_order_relaxed);
  // The test of `calls` comes first, as it keeps a retune without new calls from dividing by zero.
  // With short_ticks 0 no call counts as short.
  const bool short_calls = calls > 0 && ticks / calls < short_ticks;
  counters->period =
      short_calls ? std::max(1u, TbCallGlobals.short_period.load(std::memory_order_relaxed)) : 1;
}

// Threads take the new values at their next retune, not at once. A period of 0 is stored as 1.
void TbSetCallTiming(uint64_t short_ticks, uint32_t period) {
  TbCallGlobals.short_ticks.store(short_ticks, std::memory_order_relaxed);
  TbCallGlobals.short_period.store(std::max(1u, period), std::memory_order_relaxed);
}

uint32_t TbNewCallSlot() { return next_slot.fetch_add(1, std::memory_order_relaxed); }

// One more than the highest slot handed out, so a vector of this size has an entry for each slot.
uint32_t TbCallSlots() { return next_slot.load(std::memory_order_relaxed); }

int64_t TbLiveCallCounters() { return live_counters.load(std::memory_order_relaxed); }

// Returns null, with nothing changed, when memory runs out. REQUIRES: the slot has no counters
// yet, as a former pointer would be overwritten and leak, and no other thread grows this state's
// table, as its size is read before the lock is taken.
TbCallCounters* TbMakeCallCounters(TbThreadState* state, uint32_t slot) {
  auto* counters = new (std::nothrow) TbCallCounters;
  if (counters == nullptr) return nullptr;
  live_counters.fetch_add(1, std::memory_order_relaxed);
  // The lowest bit is set so that the seed is never 0.
  counters->random = SplitMix(reinterpret_cast<uintptr_t>(counters) ^ TbCallClockNow()) | 1;
  // A thread's first calls of a slot are all measured.
  counters->measure_below = TbCallCounters::kAll;
  counters->calls_until_retune = 16;
  if (slot >= state->call_table_size) {
    // No reader looks at the table while it is replaced.
    TbThreadScan scan;
    // At least doubles, to keep copies rare: slot 3 in an empty table gives 8 entries, slot 8 in a
    // table of 8 gives 16, and slot 20 gives 21. The entries start null, which readers take as no
    // counters.
    const uint32_t size = std::max(slot + 1, std::max(8u, 2 * state->call_table_size));
    auto* table = new (std::nothrow) std::atomic<TbCallCounters*>[size]();
    if (table == nullptr) {
      delete counters;
      live_counters.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
    std::atomic<TbCallCounters*>* old = state->call_table.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < state->call_table_size; ++i) {
      table[i].store(old[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    state->call_table.store(table, std::memory_order_release);
    state->call_table_size = size;
    delete[] old;
  }
  // Done outside the lock, also when the table did not grow: a sum may be running. The release
  // store lets a reader that sees the pointer see the counters initialized.
  state->call_table.load(std::memory_order_relaxed)[slot].store(counters,
                                                                std::memory_order_release);
  return counters;
}

// Adds the thread's counters to the totals of ended threads and frees them. REQUIRES: the caller
// holds the registry's lock, which DepartedOf needs, and the thread counts no more calls. Under
// that lock a sum finds the figures either in the table or in the totals, not in both.
void TbFoldCallCounters(TbThreadState* state) {
  std::atomic<TbCallCounters*>* table = state->call_table.load(std::memory_order_relaxed);
  if (table == nullptr) return;
  const uint64_t now = TbCallGlobals.epochs.load(std::memory_order_relaxed);
  for (uint32_t slot = 0; slot < state->call_table_size; ++slot) {
    TbCallCounters* counters = table[slot].load(std::memory_order_relaxed);
    if (counters == nullptr) continue;
    // Without memory for the totals the thread's figures are lost, not its
    // memory.
    if (TbCallFigures* departed = DepartedOf(slot, now)) departed->Add(Load(*counters, now));
    delete counters;
    live_counters.fetch_sub(1, std::memory_order_relaxed);
  }
  delete[] table;
  // Leaves the state as one that never counted, so a later scan skips it.
  state->call_table.store(nullptr, std::memory_order_relaxed);
  state->call_table_size = 0;
}

// The size of `out` sets how many slots are summed; higher slots are left out. Its former contents
// are discarded.
void TbSumCallFigures(std::vector<TbCallFigures>* out, TbCallWindow window) {
  std::fill(out->begin(), out->end(), TbCallFigures());
  const size_t slots = out->size();
  TbThreadScan scan;
  const uint64_t now = TbCallGlobals.epochs.load(std::memory_order_relaxed);
  for (TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    std::atomic<TbCallCounters*>* table = state->call_table.load(std::memory_order_acquire);
    if (table == nullptr) continue;
    const size_t size = std::min<size_t>(slots, state->call_table_size);
    for (size_t slot = 0; slot < size; ++slot) {
      const TbCallCounters* counters = table[slot].load(std::memory_order_acquire);
      if (counters != nullptr) (*out)[slot].Add(Load(*counters, now));
    }
  }
  Departed& departed = TheDeparted();
  for (size_t slot = 0; slot < std::min(slots, departed.figures.size()); ++slot) {
    // A copy, so that dropping stale maxima for this sum leaves the stored totals and their epochs
    // untouched.
    TbCallFigures figures = departed.figures[slot];
    KeepCurrentMaxima(departed.epochs[slot], now, &figures.max_since_reset,
                      &figures.max_since_read);
    (*out)[slot].Add(figures);
  }
  // With kKeep the windows stay, and the next sum finds the same maxima again.
  if (window == TbCallWindow::kKeep) return;
  // The mask keeps the read count in its half: after 0xffffffff it returns to 0. A carry would
  // raise the reset count and drop max_since_reset on a plain read.
  const uint64_t reads = (now + 1) & 0xffffffffu;
  const uint64_t resets = (now >> 32) + (window == TbCallWindow::kReset ? 1 : 0);
  // Starting a window writes no thread's counters. A maximum recorded under the old word is
  // recognized as stale when it is next loaded.
  TbCallGlobals.epochs.store((resets << 32) | reads, std::memory_order_relaxed);
}
