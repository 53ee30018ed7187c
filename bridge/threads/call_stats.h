// The figures of calls into services, kept per thread and summed on read.
//
// Each figure set has a slot (a small number that the services' job gives
// each service and each class of direct runs; slot 0 takes the calls that
// have neither). A thread that makes a call writes only its own counters of
// the call's slot: relaxed stores of values it alone writes, no locked
// instruction, in memory that no other thread writes. A reader sums the
// counters of every thread under the thread registry's lock, together with
// the counters of threads that have ended, which the end of each thread
// folds into per-slot totals under that same lock and then frees: a sum sees
// every call once, and the memory does not grow with the threads that come
// and go.
//
// A thread times every call of a slot until its own timed calls of the slot
// show them short (a mean below TbCallLine::short_ticks, looked at every
// kTbTimingRetune timed calls); from then on it times one command or render
// in TbCallLine::short_period, which counts for that many in the wall time
// and the histogram (inits, exits and direct runs are timed each). It goes
// back to timing every call when their mean is no longer short, or at once
// when a timed one takes kTbLongCall times the limit. The counts of calls
// stay exact; the wall time and the histogram of short calls are estimates,
// and the maximum is that of the timed calls.
//
// Durations are in ticks of the call clock: the processor's time-stamp
// counter where the kernel itself keeps time with it (two reads of it cost
// about 10 ns where clock_gettime through the vDSO costs 45), else
// CLOCK_MONOTONIC in nanoseconds. TbCallNsPerTick converts.
//
// Two windows restart without touching any thread's counters: sums are
// absolute and the services' job keeps what it subtracts; a maximum cannot
// be subtracted, so each thread keeps one per window, marked with the
// window's epoch, and a reader counts only those of the current epochs.

#ifndef TBJAVA_BRIDGE_THREADS_CALL_STATS_H_
#define TBJAVA_BRIDGE_THREADS_CALL_STATS_H_

#include <time.h>
#include <x86intrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/threads/thread_state.h"

// What a call is.
enum class TbCallKind : uint8_t { kInit, kCommand, kExit, kRender, kRun };
constexpr int kTbCallKinds = 5;

// How a call ended: succeeded, or failed because the method returned false
// (a render refused, a direct run's method returned other than 0), threw,
// was not found (no such service, class not loadable), is missing from the
// class, or for another reason (the library could not make the call).
enum class TbCallResult : uint8_t {
  kOk,
  kReturnedFalse,
  kThrew,
  kNotFound,
  kMethodMissing,
  kOther
};
constexpr int kTbCallResults = 6;

// Latency buckets over ticks: [0, 64) in the first, then four to each power
// of two from 2^6 to 2^40 (each 19% wider than the one before); the last
// also takes everything longer.
constexpr int kTbLatencyOctaves = 34;
constexpr int kTbLatencyBuckets = 1 + 4 * kTbLatencyOctaves;

inline int TbLatencyBucket(uint64_t ticks) {
  if (ticks < 64) return 0;
  const int e = 63 - __builtin_clzll(ticks);
  const int index = 1 + (e - 6) * 4 + static_cast<int>((ticks >> (e - 2)) & 3);
  return index < kTbLatencyBuckets ? index : kTbLatencyBuckets - 1;
}
// The first tick that falls beyond bucket `index` (UINT64_MAX for the last).
uint64_t TbLatencyBucketEnd(int index);

// What every call reads, in one cache line that no call writes.
struct alignas(64) TbCallLine {
  TbCallLine();
  // The epochs of the two windows: the high half moves on with a reset, the
  // low half with every read of deltas (and with a reset).
  std::atomic<uint64_t> epochs{0};
  // For the services' job: its switches, and the call-clock tick at which a
  // call's end next looks at what they depend on (metrics.h).
  std::atomic<uint64_t> next_look{UINT64_MAX};
  static constexpr uint32_t kInitialFlags = 1;  // the figures on
  std::atomic<uint32_t> flags{kInitialFlags};
  // A slot's calls are short when their mean on a thread lies below
  // `short_ticks` (0: none is); a thread then times one command or render of
  // them in `short_period`. Set with the VM's start (TbSetCallTiming), read
  // by a thread once every kTbTimingRetune of its timed calls of a slot.
  std::atomic<uint32_t> short_period{1};
  std::atomic<uint64_t> short_ticks{0};
  // The call clock is the time-stamp counter. Chosen when the library is
  // loaded, before any call; never changed.
  bool use_tsc;
};
extern TbCallLine TbCallGlobals;

// The call clock. Thread-safe.
inline uint64_t TbCallClockNow() {
  if (TbCallGlobals.use_tsc) return __rdtsc();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
// Nanoseconds per tick, measured against CLOCK_MONOTONIC since the library
// was loaded (so more precise the longer it ran; it waits until a
// millisecond has passed). Thread-safe.
double TbCallNsPerTick();
// CLOCK_MONOTONIC in nanoseconds. Thread-safe.
uint64_t TbMonotonicNs();
// Whether the call clock is the time-stamp counter.
inline bool TbCallClockIsTsc() { return TbCallGlobals.use_tsc; }

// Single-writer counters: the owning thread adds with a plain load and
// store, readers load.
using TbCount = std::atomic<uint64_t>;
inline void TbAdd(TbCount& count, uint64_t amount) {
  count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// The timed calls of a slot between two looks at how long they take.
constexpr uint64_t kTbTimingRetune = 16;

// One thread's figures of one slot. The first cache line holds all that an
// ordinary command or render writes: its begin and its end (a timed one
// also writes its bucket, and every kTbTimingRetune-th timed one the fields
// of its retune).
// Thread-safe: the atomics are written by the owning thread only and read
// by readers under the registry's lock; the plain fields belong to the
// owning thread.
struct alignas(64) TbCallCounters {
  TbCount commands{0};  // begun: ordinary commands
  TbCount renders{0};   // begun: renders
  TbCount ok{0};        // ended: succeeded
  // The wall time of the calls, each timed call counted with its weight.
  TbCount wall_ticks{0};
  // The longest timed call of each window, valid for the epochs in `epochs`.
  TbCount max_since_read{0};
  TbCount max_since_reset{0};
  std::atomic<uint64_t> epochs{0};
  // The owning thread's own: of every `period` commands and renders it
  // times one; `untimed_left` of them are still to go untimed before the
  // next timed one.
  uint32_t untimed_left = 0;
  uint32_t period = 1;
  // Written by the others.
  TbCount runs{0};  // begun: direct runs
  TbCount inits{0};
  TbCount exits{0};
  TbCount failed[kTbCallResults - 1] = {};  // ended: by result, kReturnedFalse first
  // Accounting: calls measured, and the CPU nanoseconds and bytes they
  // stand for (each measured call counts with the inverse of the chance it
  // had to be measured).
  TbCount measured{0};
  TbCount cpu_ns{0};
  TbCount allocated_bytes{0};
  // Tasks of ServiceExecutors that ran on this thread outside any call.
  TbCount tasks{0};
  TbCount task_cpu_ns{0};
  TbCount task_allocated_bytes{0};
  // Calls timed (the others are estimated from them).
  TbCount timed{0};

  // The owning thread's own: the wall time and the ends at the last retune
  // of its timing.
  uint64_t tuned_wall_ticks = 0;
  uint64_t tuned_ended = 0;

  // The owning thread's own: which calls it measures.
  uint64_t random = 0;              // state of the sampling's random numbers
  uint32_t measure_below = 0;       // a call is measured when a draw is below (or all: kAll)
  uint32_t calls_until_retune = 0;  // calls left before the chance is worked out again
  static constexpr uint32_t kAll = UINT32_MAX;

  TbCount buckets[kTbLatencyBuckets] = {};

  TbCount& Begun(TbCallKind kind) {
    switch (kind) {
      case TbCallKind::kCommand:
        return commands;
      case TbCallKind::kRender:
        return renders;
      case TbCallKind::kInit:
        return inits;
      case TbCallKind::kExit:
        return exits;
      case TbCallKind::kRun:
        break;
    }
    return runs;
  }
  TbCount& Ended(TbCallResult result) {
    return result == TbCallResult::kOk ? ok : failed[static_cast<int>(result) - 1];
  }
};
static_assert(offsetof(TbCallCounters, runs) == 64, "an ordinary call writes one line");

// The figures of a slot summed over threads: plain numbers, laid out as
// TbCallCounters.
struct TbCallFigures {
  uint64_t begun[kTbCallKinds] = {};
  uint64_t ended[kTbCallResults] = {};
  uint64_t wall_ticks = 0;
  uint64_t max_since_reset = 0;
  uint64_t max_since_read = 0;
  uint64_t buckets[kTbLatencyBuckets] = {};
  uint64_t measured = 0;
  uint64_t cpu_ns = 0;
  uint64_t allocated_bytes = 0;
  uint64_t tasks = 0;
  uint64_t task_cpu_ns = 0;
  uint64_t task_allocated_bytes = 0;
  uint64_t timed = 0;

  uint64_t Begun() const;
  uint64_t Ended() const;
  // Adds `other` (maxima: the larger).
  void Add(const TbCallFigures& other);
  // What accumulated since `earlier`, a sum of the same slot taken before
  // (maxima are taken as they are: they belong to windows already).
  TbCallFigures Since(const TbCallFigures& earlier) const;
  // The duration in ticks below which the fraction `q` of the calls ended,
  // interpolated in its bucket and at most `max`; 0 without calls.
  uint64_t PercentileTicks(double q, uint64_t max) const;
};

// A new slot, numbered from 1. Thread-safe.
uint32_t TbNewCallSlot();
// Slots handed out so far, slot 0 included. Thread-safe.
uint32_t TbCallSlots();

// The calling thread's counters of `slot`, made on first use (its first call
// of a slot beyond the thread's table takes the registry's lock once); null
// when no memory can be had. REQUIRES: `state` is the calling thread's.
TbCallCounters* TbMakeCallCounters(TbThreadState* state, uint32_t slot);
inline TbCallCounters* TbCallCountersOf(TbThreadState* state, uint32_t slot) {
  if (__builtin_expect(slot < state->call_table_size, 1)) {
    TbCallCounters* counters =
        state->call_table.load(std::memory_order_relaxed)[slot].load(std::memory_order_relaxed);
    if (__builtin_expect(counters != nullptr, 1)) return counters;
  }
  return TbMakeCallCounters(state, slot);
}

// A call begun: the owning thread's count. Returns the weight of the call's
// time: 0 when the call goes untimed, else how many calls its time stands
// for (1 unless the slot's calls are short).
inline uint32_t TbCountBegun(TbCallCounters* counters, TbCallKind kind) {
  TbAdd(counters->Begun(kind), 1);
  if (kind != TbCallKind::kCommand && kind != TbCallKind::kRender) return 1;
  if (counters->untimed_left != 0) {
    --counters->untimed_left;
    return 0;
  }
  counters->untimed_left = counters->period - 1;
  return counters->period;
}

// Works out the slot's period from the owning thread's calls since the last
// retune. REQUIRES: `counters` are the calling thread's.
void TbRetuneTiming(TbCallCounters* counters);
// A timed call of a short slot took kTbLongCall times as long as a short one
// or longer: times every call from now on, until a retune finds them short
// again, and returns the ending call's weight (1). REQUIRES: as above, and the
// call's time is not added yet.
constexpr uint64_t kTbLongCall = 4;
uint32_t TbStopSampling(TbCallCounters* counters);

// The end of a call, counted last, with release, so that a reader that loads
// the ends first never sees more ended than begun.
inline void TbCountEnd(TbCallCounters* counters, TbCallResult result) {
  std::atomic<uint64_t>& ended = counters->Ended(result);
  ended.store(ended.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// A call that TbCountBegun gave weight 0 ended.
inline void TbCountEndedUntimed(TbCallCounters* counters, TbCallResult result) {
  TbCountEnd(counters, result);
}

// A timed call ended after `ticks`, standing for `weight` calls (as
// TbCountBegun gave it).
inline void TbCountEnded(TbCallCounters* counters, TbCallResult result, uint64_t ticks,
                         uint32_t weight = 1) {
  const uint64_t epochs = TbCallGlobals.epochs.load(std::memory_order_relaxed);
  if (counters->epochs.load(std::memory_order_relaxed) != epochs) {
    if ((counters->epochs.load(std::memory_order_relaxed) ^ epochs) >> 32) {
      counters->max_since_reset.store(0, std::memory_order_relaxed);
    }
    counters->max_since_read.store(0, std::memory_order_relaxed);
    counters->epochs.store(epochs, std::memory_order_relaxed);
  }
  // The read window lies inside the reset window: its maximum is the smaller.
  if (ticks > counters->max_since_read.load(std::memory_order_relaxed)) {
    counters->max_since_read.store(ticks, std::memory_order_relaxed);
    if (ticks > counters->max_since_reset.load(std::memory_order_relaxed)) {
      counters->max_since_reset.store(ticks, std::memory_order_relaxed);
    }
  }
  // A long call among short ones ends the sampling at once, and stands for
  // itself only: the calls after it are timed each.
  if (weight > 1 && ticks / kTbLongCall >= TbCallGlobals.short_ticks.load(std::memory_order_relaxed)) {
    weight = TbStopSampling(counters);
  }
  TbAdd(counters->wall_ticks, ticks * weight);
  TbAdd(counters->buckets[TbLatencyBucket(ticks)], weight);
  const uint64_t timed = counters->timed.load(std::memory_order_relaxed) + 1;
  counters->timed.store(timed, std::memory_order_relaxed);
  TbCountEnd(counters, result);
  if (timed % kTbTimingRetune == 0) TbRetuneTiming(counters);
}

// Sets when a slot's calls count as short (a mean below `short_ticks`, 0:
// never) and how many of them a thread times one of, from the next retune of
// each thread's counters on. Thread-safe.
void TbSetCallTiming(uint64_t short_ticks, uint32_t period);

// Counter sets alive in the process (each thread's, per slot it called),
// for leak checks. Thread-safe.
int64_t TbLiveCallCounters();

// How a sum moves the windows on, in the same step of the lock.
enum class TbCallWindow : uint8_t { kKeep, kNewRead, kReset };

// Sums the figures of slots [0, out->size()) over every thread, the ended
// ones included; maxima are those of the current windows. Then moves the
// windows on as `window` says. Takes the registry's lock (no call waits for
// it; a thread's first use of the library does).
void TbSumCallFigures(std::vector<TbCallFigures>* out, TbCallWindow window);

#endif  // TBJAVA_BRIDGE_THREADS_CALL_STATS_H_
