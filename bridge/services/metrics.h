// The figures of the calls into services, always on: per service name and
// per class run directly, how many calls began and how they ended, their
// wall time and its spread; with accounting (-Dtbjava.accounting=true) also
// the CPU time and the bytes allocated on the calling threads by the calls
// and by the service's tasks of ServiceExecutors; and a flight-recorder
// event (tbjava.ServiceCall) for every call while a recording is on.
//
// The entry points meter their calls with TbCallMeter: one object per
// call, begun once the thread is attached (or known not to be needed) and
// ended once with the entry's result, the failure's cause coming from the
// call's reason (threads/reasons.h). Counting writes only the calling
// thread's counters (threads/call_stats.h). Every call is counted, and
// every call is timed but the commands and renders of a service whose calls
// are short on the thread (a mean below 2 us): of those one in 8 is timed
// and counts for 8 in the wall time and the histogram, since the two reads
// of the time-stamp counter and the bucket cost some 20 ns, a tenth of a
// trivial command. Accounting measures a call with the thread's CPU clock
// and the VM's count of the thread's allocated bytes around it; since one
// such measurement costs about as much as a trivial command on some
// machines, a thread measures its first calls of a service and then a
// random share of them chosen so that measuring costs about 1% of the
// calls' own time (every call once they take 130 us or more where a
// measurement costs 1.3 us), each measured call standing for the inverse of
// its chance. Flight-recorder events are made from here, and only while the
// VM's flight recorder has a recording that takes them (looked at every 100
// ms, on a timed call's way out): without one a call pays two loads and a
// compare.

#ifndef TBJAVA_BRIDGE_SERVICES_METRICS_H_
#define TBJAVA_BRIDGE_SERVICES_METRICS_H_

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/threads/call_stats.h"

// The figures of one service name, or of one class run directly. Made on
// first use and kept for the life of the process: a service that exits and
// is initialised again goes on counting in the same figures.
struct TbCallRecord {
  uint32_t slot;     // its counters (call_stats.h)
  bool is_class;     // a class of direct runs, not a service
  std::string name;  // the service's name, or the class's
  // The class of the service's latest instance (the name itself for a
  // class); a text that lives as long as the record.
  std::atomic<const char*> class_name{""};
  std::atomic<int> instances{0};  // loaded instances of the service
};

// The record of service `name`; made when `make` is true, else null when
// there is none. The record of class `class_name`, made on first use. Null
// only without memory. Thread-safe; finding a record takes no lock.
TbCallRecord* TbServiceRecord(std::string_view name, bool make);
TbCallRecord* TbClassRecord(std::string_view class_name);

// Tells `loader` (a service's or a direct run's class loader) whose figures
// its code reads (ServiceStats) and whose its tasks add to
// (ServiceExecutors). Leaves no exception pending.
void TbLabelLoader(JNIEnv* env, jobject loader, const TbCallRecord* record);
// An instance of `record`'s service was loaded (+1, of class `class_name`)
// or destroyed (-1). Thread-safe.
void TbCountInstance(TbCallRecord* record, const std::string& class_name, int change);

// The switches, in TbCallGlobals.flags (read on every call; written when
// the VM starts and stops, when the recorder's state is looked at, and by the
// benchmark between its rounds), and TbCallGlobals.next_look: the call-clock
// tick of the next look at the recorder.
namespace tb_metrics {
constexpr uint32_t kFigures = 1;     // count the calls
constexpr uint32_t kAccounting = 2;  // measure CPU time and allocated bytes
constexpr uint32_t kRecording = 4;   // a flight recording takes the events
}  // namespace tb_metrics

// Meters one call. Not thread-safe: lives on the calling thread's stack,
// inside the call's TbCallScope, where the thread is attached whenever the
// call will run Java code.
class TbCallMeter {
 public:
  // Begins a call of `kind` of `record`'s service or class (null: a call
  // that belongs to no record, such as one for a name that never was a
  // service). `method` names the method of a direct run (a text that
  // outlives the meter).
  TbCallMeter(TbCallRecord* record, TbCallKind kind, const char* method = nullptr) {
    const uint32_t flags = TbCallGlobals.flags.load(std::memory_order_relaxed);
    if (flags == 0) return;
    record_ = record;
    kind_ = kind;
    method_ = method;
    flags_ = flags;
    if ((flags & tb_metrics::kFigures) != 0) {
      if (TbThreadState* state = TbThreadStateIfAny()) {
        counters_ = TbCallCountersOf(state, record != nullptr ? record->slot : 0);
        if (counters_ != nullptr) weight_ = TbCountBegun(counters_, kind);
      }
    }
    if ((flags & (tb_metrics::kAccounting | tb_metrics::kRecording)) != 0) BeginMore();
    if (weight_ != 0) start_ = TbCallClockNow();
  }
  // A meter that was not ended ends as a failure.
  ~TbCallMeter() {
    if (!ended_) Finish(0);
  }
  TbCallMeter(const TbCallMeter&) = delete;
  TbCallMeter& operator=(const TbCallMeter&) = delete;

  // Ends the call with the entry's `result` (1 success, else failure, of
  // the cause that the call's reason was set with). Returns `result`.
  int End(int result) {
    Finish(result);
    return result;
  }

 private:
  void Finish(int result) noexcept {
    ended_ = true;
    if (flags_ == 0) return;
    // An untimed call has counters; a look at the recorder waits for a
    // timed one.
    const uint64_t end = weight_ != 0 ? TbCallClockNow() : 0;
    if ((flags_ & (tb_metrics::kAccounting | tb_metrics::kRecording)) != 0 || event_ != nullptr) {
      EndMore(result);
    }
    if (counters_ != nullptr) {
      const TbCallResult how = result == 1 ? TbCallResult::kOk : ResultOf(result);
      if (weight_ == 0) {
        TbCountEndedUntimed(counters_, how);
        return;
      }
      TbCountEnded(counters_, how, end - start_, weight_);
    }
    if (end >= TbCallGlobals.next_look.load(std::memory_order_relaxed)) LookAtRecorder(end);
  }
  static TbCallResult ResultOf(int result);
  void BeginMore() noexcept;
  void EndMore(int result) noexcept;
  static void LookAtRecorder(uint64_t now) noexcept;

  TbCallRecord* record_ = nullptr;
  TbCallCounters* counters_ = nullptr;
  const char* method_ = nullptr;
  uint64_t start_ = 0;
  uint32_t flags_ = 0;
  uint32_t weight_ = 1;  // of the call's time (TbCountBegun); 0: untimed
  TbCallKind kind_ = TbCallKind::kCommand;
  bool ended_ = false;
  // Accounting of a measured call.
  bool measured_ = false;
  uint32_t chance_ = 0;  // its measure_below
  int64_t cpu_start_ = 0;
  int64_t bytes_start_ = 0;
  jobject event_ = nullptr;  // local reference to the flight-recorder event, or null
};

// The library's switches for the figures, from TbInitJava's options.
struct TbMetricsSettings {
  bool figures = true;
  bool accounting = false;
};
// Looks up what the figures need of the VM (the natives of ServiceStats,
// the loaders' field, the allocation counter, the flight recorder) and sets
// the switches. REQUIRES: only TbInitJava and TbFreeJava call these.
void LoadMetrics(JNIEnv* env, const TbMetricsSettings& settings);
void FreeMetrics(JNIEnv* env);

// Turns counting or accounting on or off from now on, for the benchmark's
// rounds with and without. REQUIRES: no call is in flight.
void TbSetCallFigures(bool on);
void TbSetAccounting(bool on);

#endif  // TBJAVA_BRIDGE_SERVICES_METRICS_H_
