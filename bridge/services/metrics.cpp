/*
 * Keeps the figures of service calls and hands them out, to the host as snapshots and to Java
 * through the natives of ServiceStats. A record ties a service or class name to a slot; threads
 * count into their own counters for that slot, and a read sums them and subtracts the sums
 * remembered at the last reset or delta read. TbCallMeter's slower halves sample CPU time and
 * allocated bytes and make flight recorder events. LoadMetrics finds the VM's parts and sets the
 * flags that switch these on, and FreeMetrics undoes that. Records and windows do not depend on
 * the VM and outlive it.
 */
#include "bridge/services/metrics.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "bridge/base/java_text.h"
#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "foundation/object.h"
#include "tbjava/tbjava.h"

// Fill copies these arrays index by index into the public struct, so the sizes must agree. There
// is one cause fewer than there are results because success has a field of its own.
static_assert(TB_STATS_BUCKETS == kTbLatencyBuckets, "the public buckets are the counters' own");
static_assert(TB_CALL_KINDS == kTbCallKinds, "the public kinds are the counters' own");
static_assert(TB_FAILURE_CAUSES + 1 == kTbCallResults, "the public causes are the counters' own");

using tb_metrics::kAccounting;
using tb_metrics::kFigures;
using tb_metrics::kRecording;

static_assert(TbCallLine::kInitialFlags == kFigures,
              "the figures are on until the VM's settings say");

namespace {

// ---------------------------------------------------------------------------
// The records: found without a lock in a table that only grows (a record is
// never removed, and a table that a larger one replaced is kept, since
// lookups may still read it); made under the lock.

class Records {
 public:
  // Probes linearly from the name's hash and takes the first empty entry to mean that there is no
  // such record. The loop ends because Make leaves at least half of the entries empty. A reader
  // still on a replaced table can miss a newer record, which is why Make searches again under its
  // lock.
  TbCallRecord* Find(bool is_class, std::string_view name) const {
    const Table* table = table_.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    for (size_t i = Hash(is_class, name) & table->mask;; i = (i + 1) & table->mask) {
      TbCallRecord* record = table->entries[i].load(std::memory_order_acquire);
      if (record == nullptr) return nullptr;
      if (record->is_class == is_class && record->name == name) return record;
    }
  }

  // Returns the one record of the key, making it if need be, or null when memory runs out. The
  // first search spares known names the lock; the second catches a record that another thread made
  // while this one waited.
  TbCallRecord* Make(bool is_class, std::string_view name) {
    if (TbCallRecord* found = Find(is_class, name)) return found;
    TbLock<TbMutex> lock(lock_);
    if (TbCallRecord* found = Find(is_class, name)) return found;
    try {
      auto record = std::make_unique<TbCallRecord>();
      record->is_class = is_class;
      record->name.assign(name.data(), name.size());
      if (is_class) record->class_name.store(record->name.c_str(), std::memory_order_relaxed);
      const Table* table = table_.load(std::memory_order_relaxed);
      // Grows before the table would be more than half full: 64 entries take 32 records, and the
      // 33rd makes a table of 128. Grow copies only the records already in records_, so the new
      // one is still inserted below.
      if (table == nullptr || 2 * (records_.size() + 1) > table->mask + 1) table = Grow();
      // With the room reserved first, the two push_backs below cannot throw, so the vectors and
      // the table always hold the same records.
      records_.reserve(records_.size() + 1);
      bySlot_.reserve(bySlot_.size() + 1);
      record->slot = TbNewCallSlot();
      TbCallRecord* made = record.get();
      records_.push_back(std::move(record));
      bySlot_.push_back(made);
      Insert(table, made);
      return made;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // A copy of every record, in the order they were made. Thread-safe.
  std::vector<const TbCallRecord*> All() {
    TbLock<TbMutex> lock(lock_);
    return std::vector<const TbCallRecord*>(bySlot_.begin(), bySlot_.end());
  }

  // The record of `slot`, or null. Thread-safe.
  const TbCallRecord* BySlot(uint32_t slot) {
    TbLock<TbMutex> lock(lock_);
    for (const TbCallRecord* record : bySlot_) {
      if (record->slot == slot) return record;
    }
    return nullptr;
  }

  // Keeps `text` for as long as the records live, once. REQUIRES: lock_.
  const char* Keep(const std::string& text) {
    // Readers follow these pointers without a lock, so a text must neither move nor be freed. Each
    // has a string object of its own, which stays in place when the vector grows.
    for (const auto& kept : texts_) {
      if (*kept == text) return kept->c_str();
    }
    texts_.push_back(std::make_unique<std::string>(text));
    return texts_.back()->c_str();
  }

  // Public because TbCountInstance holds it around Keep.
  TbMutex lock_;

 private:
  struct Table {
    // The number of entries less one. That number is a power of two, so a bitwise and with the
    // mask wraps an index around.
    size_t mask;
    std::unique_ptr<std::atomic<TbCallRecord*>[]> entries;
  };

  // Classes get a changed hash so that a service and a class of the same name start probing at
  // different entries. Find still compares is_class, so this only shortens the search.
  static size_t Hash(bool is_class, std::string_view name) {
    return std::hash<std::string_view>()(name) ^ (is_class ? 0x9e3779b97f4a7c15ULL : 0);
  }
  // REQUIRES: lock_ or a table not yet published, a free entry, and no entry for the record's key.
  // The release store comes after the record is filled in and pairs with Find's acquire load.
  static void Insert(const Table* table, TbCallRecord* record) {
    size_t i = Hash(record->is_class, record->name) & table->mask;
    while (table->entries[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table->mask;
    table->entries[i].store(record, std::memory_order_release);
  }
  // A table twice as large with every record, published. REQUIRES: lock_.
  const Table* Grow() {
    const Table* old = table_.load(std::memory_order_relaxed);
    const size_t size = old == nullptr ? 64 : 2 * (old->mask + 1);
    auto table = std::make_unique<Table>();
    table->mask = size - 1;
    // The parentheses make every entry start as null, which is what ends a probe.
    table->entries.reset(new std::atomic<TbCallRecord*>[size]());
    for (const auto& record : records_) Insert(table.get(), record.get());
    tables_.reserve(tables_.size() + 1);
    const Table* made = table.get();
    tables_.push_back(std::move(table));
    table_.store(made, std::memory_order_release);
    return made;
  }

  std::atomic<const Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;          // guarded by lock_
  std::vector<std::unique_ptr<TbCallRecord>> records_;  // guarded by lock_
  std::vector<TbCallRecord*> bySlot_;                   // guarded by lock_
  std::vector<std::unique_ptr<std::string>> texts_;     // guarded by lock_
};

// Made on first use and never destroyed: threads may count after the
// library's static objects are gone.
Records& TheRecords() {
  static Records* records = new Records;
  return *records;
}

// ---------------------------------------------------------------------------
// The windows: what a read subtracts, per slot. Guarded by `lock`.

struct Windows {
  TbMutex lock;
  std::vector<TbCallFigures> since_reset;  // the sums at the last reset
  std::vector<TbCallFigures> since_read;   // the sums at the last read of deltas
  uint64_t reset_ns = TbMonotonicNs();     // when the windows began
  // Must stay declared after reset_ns, since members are initialised in the order of their
  // declaration.
  uint64_t read_ns = reset_ns;
};
Windows& TheWindows() {
  static Windows* windows = new Windows;
  return *windows;
}

// The sums of every slot, taken under `windows.lock`, moving the windows on
// as `window` says.
std::vector<TbCallFigures> SumAll(TbCallWindow window) {
  std::vector<TbCallFigures> sums(TbCallSlots());
  TbSumCallFigures(&sums, window);
  return sums;
}

// A slot made after the window last moved on has no base yet and counts from zero: with bases for
// 5 slots, slot 7 gets the zero figures. They are static so that the returned reference stays
// valid.
const TbCallFigures& BaseOf(const std::vector<TbCallFigures>& bases, size_t slot) {
  static const TbCallFigures zero;
  return slot < bases.size() ? bases[slot] : zero;
}

// ---------------------------------------------------------------------------
// What the VM gives the figures. Written by TbInitJava and TbFreeJava only
// (the flight recorder's event class once, by the call that looks at the
// recorder first, published with release).

struct EventIds {
  // The class and the three static methods that the meter calls. An instance is published only
  // when all four are set, so whoever loads the pointer need not check them one by one.
  jclass cls = nullptr;  // global reference to ServiceCallEvent
  jmethodID start = nullptr;
  jmethodID finish = nullptr;
  jmethodID enabled = nullptr;
};

// Each part is optional: a null member means that the VM does not offer it, and the code that
// would use it does without. REQUIRES: the references belong to the present VM.
struct VmParts {
  jobject thread_bean = nullptr;        // global reference to the VM's ThreadMXBean, or null
  jmethodID allocated_bytes = nullptr;  // its getCurrentThreadAllocatedBytes
  jclass recorder = nullptr;            // global reference to jdk.jfr.FlightRecorder, or null
  jmethodID recorder_initialized = nullptr;
  jclass loader_class = nullptr;   // global reference to ServiceClassLoader, or null
  jfieldID loader_slot = nullptr;  // its statsSlot
  jclass stats_class = nullptr;    // global reference to ServiceStats (its natives)
  std::atomic<const EventIds*> events{nullptr};
  std::atomic<bool> looking{false};  // a call is looking at the recorder
  uint64_t look_ticks = 0;           // between two looks
  uint64_t measure_ticks = 0;        // what measuring one call costs
};
VmParts vm_parts;

// Measuring costs about this share of the calls' own time.
constexpr double kMeasureBudget = 0.01;
// Calls shorter than this on the average are timed one in kShortPeriod:
// timing one costs some 20 ns, 1% of this and 10% of a trivial command.
constexpr double kShortCallNs = 2000;
constexpr uint32_t kShortPeriod = 8;
// How many calls of a slot a thread ends before it works out that slot's chance again.
constexpr uint32_t kRetuneCalls = 64;

constexpr char kEventClass[] = "com/ardenwick/tolbry/ServiceCallEvent";
constexpr char kFinishSignature[] =
    "(Lcom/ardenwick/tolbry/ServiceCallEvent;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;Ljava/lang/String;)V";

int64_t ThreadCpuNs() {
  timespec now;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Gives 0 when there is no bean, when the call throws, and for a negative answer, which the bean
// gives while its measuring is disabled. The exception is cleared first in the condition, so it is
// cleared whatever the value.
int64_t AllocatedBytes(JNIEnv* env) {
  if (vm_parts.thread_bean == nullptr) return 0;
  const jlong bytes = env->CallLongMethod(vm_parts.thread_bean, vm_parts.allocated_bytes);
  return TbClearException(env) || bytes < 0 ? 0 : bytes;
}

// The method name for an event when the meter was given none. A direct run is named "main".
const char* KindMethod(TbCallKind kind) {
  switch (kind) {
    case TbCallKind::kInit:
      return "Init";
    case TbCallKind::kCommand:
      return "Command";
    case TbCallKind::kExit:
      return "Exit";
    case TbCallKind::kRender:
      return "Render";
    case TbCallKind::kRun:
      return "main";
  }
  return "";
}

const char* ResultText(TbCallResult result) {
  switch (result) {
    case TbCallResult::kOk:
      return "ok";
    case TbCallResult::kReturnedFalse:
      return "returned false";
    case TbCallResult::kThrew:
      return "threw";
    case TbCallResult::kNotFound:
      return "not found";
    case TbCallResult::kMethodMissing:
      return "method missing";
    case TbCallResult::kOther:
      return "failed";
  }
  return "";
}

// Whether the calling thread measures its next call of `counters`: its
// first calls of a slot, then a random share.
bool Draw(TbCallCounters* counters) {
  // The limit is a share of 2^32: a measure_below of 1073741824 measures about one call in four.
  // The xorshift steps need a state other than zero, because zero would stay zero and every draw
  // would then succeed.
  if (counters->measure_below == TbCallCounters::kAll) return true;
  uint64_t x = counters->random;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  counters->random = x;
  return static_cast<uint32_t>(x >> 32) < counters->measure_below;
}

// Works out the chance of measuring from the thread's own mean wall time of
// the slot's calls, so that measuring costs about kMeasureBudget of it.
void Retune(TbCallCounters* counters) {
  counters->calls_until_retune = kRetuneCalls;
  uint64_t ended = counters->ok.load(std::memory_order_relaxed);
  for (const auto& count : counters->failed) ended += count.load(std::memory_order_relaxed);
  // Without an ended call or a known cost there is nothing to divide by, and the present chance
  // stays.
  if (ended == 0 || vm_parts.measure_ticks == 0) return;
  const double mean = static_cast<double>(counters->wall_ticks.load(std::memory_order_relaxed)) /
                      static_cast<double>(ended);
  // With a cost of 500 ticks and a mean of 10000, the chance is 0.01 * 10000 / 500 = 0.2 and the
  // limit becomes 858993459. From a mean of 50000 ticks on, every call is measured. The lower
  // bound of 1 keeps the limit from reaching zero, by which EndMore would divide.
  const double chance = kMeasureBudget * mean / static_cast<double>(vm_parts.measure_ticks);
  counters->measure_below = chance >= 1.0
                                ? TbCallCounters::kAll
                                : static_cast<uint32_t>(std::max(1.0, chance * 4294967296.0));
}

// The VM's flight recorder takes tbjava.ServiceCall events now. Loads the
// event class (which costs the VM some hundred milliseconds while no
// recorder runs) only once the recorder is initialised.
bool RecorderTakesEvents(JNIEnv* env) {
  if (vm_parts.recorder == nullptr) return false;
  const jboolean initialized =
      env->CallStaticBooleanMethod(vm_parts.recorder, vm_parts.recorder_initialized);
  if (TbClearException(env) || !initialized) return false;
  const EventIds* ids = vm_parts.events.load(std::memory_order_acquire);
  if (ids == nullptr) {
    auto made = std::make_unique<EventIds>();
    TbLocalRef<jclass> cls(env, env->FindClass(kEventClass));
    if (cls) {
      made->start =
          env->GetStaticMethodID(cls, "start", "()Lcom/ardenwick/tolbry/ServiceCallEvent;");
      made->finish = env->GetStaticMethodID(cls, "finish", kFinishSignature);
      made->enabled = env->GetStaticMethodID(cls, "enabled", "()Z");
    }
    // TbClearException stands first so that a pending exception is cleared whichever lookup
    // failed. Nothing is published then, and a later look tries again.
    if (TbClearException(env) || made->start == nullptr || made->finish == nullptr ||
        made->enabled == nullptr) {
      return false;
    }
    made->cls = static_cast<jclass>(TbNewGlobalRef(env, cls));
    if (made->cls == nullptr) return false;
    const EventIds* expected = nullptr;
    // Only one set of ids is ever published. A thread that comes second gives up its own global
    // reference, lets the unique_ptr free its ids and goes on with the published ones.
    if (vm_parts.events.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      ids = made.release();
    } else {
      TbDeleteGlobalRef(env, made->cls);
      ids = expected;
    }
  }
  // Asked at every look, since an event can be switched on and off while the recorder stays
  // initialised.
  const jboolean enabled = env->CallStaticBooleanMethod(ids->cls, ids->enabled);
  return !TbClearException(env) && enabled;
}

// Changes one bit atomically, so that threads setting different flags at the same time do not undo
// each other's change.
void SetFlag(uint32_t flag, bool on) {
  if (on) {
    TbCallGlobals.flags.fetch_or(flag, std::memory_order_relaxed);
  } else {
    TbCallGlobals.flags.fetch_and(~flag, std::memory_order_relaxed);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

TbCallRecord* TbServiceRecord(std::string_view name, bool make) {
  // Without `make`, an unknown name gives null and no slot is used up. With it, null means that
  // memory ran out.
  return make ? TheRecords().Make(false, name) : TheRecords().Find(false, name);
}

TbCallRecord* TbClassRecord(std::string_view class_name) {
  return TheRecords().Make(true, class_name);
}

// Writes the record's slot into the loader's statsSlot. Without a record the field is left as it
// is; the natives below take a slot of zero or less for none.
void TbLabelLoader(JNIEnv* env, jobject loader, const TbCallRecord* record) {
  if (record == nullptr || vm_parts.loader_slot == nullptr || loader == nullptr) return;
  // Only the library's own loader class has the field.
  if (env->IsInstanceOf(loader, vm_parts.loader_class)) {
    env->SetLongField(loader, vm_parts.loader_slot, static_cast<jlong>(record->slot));
  }
}

void TbCountInstance(TbCallRecord* record, const std::string& class_name, int change) {
  if (record == nullptr) return;
  record->instances.fetch_add(change, std::memory_order_relaxed);
  // Only a service's record learns its class here, and only when an instance is added, so the name
  // stays after the unload. A class's record has carried its own name since Make.
  if (change <= 0 || record->is_class) return;
  Records& records = TheRecords();
  TbLock<TbMutex> lock(records.lock_);
  try {
    record->class_name.store(records.Keep(class_name), std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // The class goes unnamed.
  }
}

// Only 1 is success. Any other value says nothing of the reason, which TbFailureCause supplies,
// and a cause without a result of its own becomes kOther.
TbCallResult TbCallMeter::ResultOf(int result) {
  if (result == 1) return TbCallResult::kOk;
  switch (TbFailureCause()) {
    case TbCause::kReturnedFalse:
      return TbCallResult::kReturnedFalse;
    case TbCause::kThrew:
      return TbCallResult::kThrew;
    case TbCause::kNotFound:
      return TbCallResult::kNotFound;
    case TbCause::kMethodMissing:
      return TbCallResult::kMethodMissing;
    case TbCause::kOther:
      break;
  }
  return TbCallResult::kOther;
}

void TbCallMeter::BeginMore() noexcept {
  JNIEnv* env = TbAttachedEnv();
  if (env == nullptr) return;
  // Draw comes last, so the random state moves on only for calls that could be measured.
  if ((flags_ & kAccounting) != 0 && counters_ != nullptr && Draw(counters_)) {
    measured_ = true;
    // Kept for EndMore, where Retune may change measure_below before the sample is weighed. The
    // weight must come from the chance under which this call was drawn.
    chance_ = counters_->measure_below;
    // The VM's count first, so that asking for it is no part of the call's CPU.
    bytes_start_ = AllocatedBytes(env);
    cpu_start_ = ThreadCpuNs();
  }
  if ((flags_ & kRecording) != 0) {
    if (const EventIds* ids = vm_parts.events.load(std::memory_order_acquire)) {
      // The event is a local reference held until EndMore deletes it, so both halves must run on
      // the same thread and within the same local frame.
      event_ = env->CallStaticObjectMethod(ids->cls, ids->start);
      if (TbClearException(env) && event_ != nullptr) {
        env->DeleteLocalRef(event_);
        event_ = nullptr;
      }
    }
  }
}

// Closes what BeginMore opened: adds the weighed sample to the thread's counters and finishes the
// event. Without a sample or an event it only counts down to the next Retune and needs no
// environment.
void TbCallMeter::EndMore(int result) noexcept {
  // Read before anything else, so that the work below is not charged to the call.
  const int64_t cpu_end = measured_ ? ThreadCpuNs() : 0;
  if ((flags_ & kAccounting) != 0 && counters_ != nullptr && --counters_->calls_until_retune == 0) {
    Retune(counters_);
  }
  JNIEnv* env = measured_ || event_ != nullptr ? TbAttachedEnv() : nullptr;
  if (env == nullptr) return;
  // What the call left pending stays pending for its entry point.
  TbExceptionStash stash(env);
  if (measured_) {
    const int64_t bytes = AllocatedBytes(env) - bytes_start_;
    // Each sample stands for the calls that were not drawn. With a limit of 1073741824 the weight
    // is 4, so 3 ms of CPU time add 12 ms. The sums are thus estimates for all calls, while
    // `measured` counts the samples themselves.
    const double weight =
        chance_ == TbCallCounters::kAll ? 1.0 : 4294967296.0 / static_cast<double>(chance_);
    TbAdd(counters_->measured, 1);
    // A difference below zero is taken as zero, since as an unsigned number it would swamp the
    // sum.
    TbAdd(counters_->cpu_ns,
          static_cast<uint64_t>(static_cast<double>(std::max<int64_t>(0, cpu_end - cpu_start_)) *
                                weight));
    TbAdd(counters_->allocated_bytes,
          static_cast<uint64_t>(static_cast<double>(std::max<int64_t>(0, bytes)) * weight));
  }
  if (event_ == nullptr) return;
  const EventIds* ids = vm_parts.events.load(std::memory_order_acquire);
  // The record of a class belongs to no service, so the event's service text stays empty and only
  // the class is named.
  const char* service = record_ == nullptr || record_->is_class ? "" : record_->name.c_str();
  const char* class_name =
      record_ == nullptr ? "" : record_->class_name.load(std::memory_order_acquire);
  const char* method = method_ != nullptr ? method_ : KindMethod(kind_);
  TbLocalRef<jstring> service_text(env, NewJavaString(env, service));
  TbLocalRef<jstring> class_text(env, NewJavaString(env, class_name));
  TbLocalRef<jstring> method_text(env, NewJavaString(env, method));
  TbLocalRef<jstring> result_text(env, NewJavaString(env, ResultText(ResultOf(result))));
  // Making a text may have thrown, and a Java method must not be called with an exception pending.
  // The event is then dropped, and the exception is cleared below.
  if (ids != nullptr && !env->ExceptionCheck()) {
    env->CallStaticVoidMethod(ids->cls, ids->finish, event_, service_text.get(), class_text.get(),
                              method_text.get(), result_text.get());
  }
  TbClearException(env);
  // On a natively attached thread, local references can live until it detaches, so one left behind
  // per call would pile up.
  env->DeleteLocalRef(event_);
  event_ = nullptr;
}

// Sets or clears kRecording by asking the recorder again, at most once per interval for the whole
// process. Without a recorder next_look is UINT64_MAX and no look falls due.
void TbCallMeter::LookAtRecorder(uint64_t now) noexcept {
  uint64_t due = TbCallGlobals.next_look.load(std::memory_order_relaxed);
  // Of the threads that find the look due, the one whose exchange succeeds moves the time on and
  // looks; the others return to their calls.
  if (now < due || !TbCallGlobals.next_look.compare_exchange_strong(due, now + vm_parts.look_ticks,
                                                                    std::memory_order_relaxed)) {
    return;
  }
  JNIEnv* env = TbAttachedEnv();
  // A look that loads the event class can outlast the interval, and this flag keeps a second one
  // from starting beside it. The environment is tested first, so a return for want of one never
  // leaves the flag set.
  if (env == nullptr || vm_parts.looking.exchange(true, std::memory_order_acquire)) return;
  {
    // The calls into Java below need a thread without a pending exception, and the call being
    // metered may have left one.
    TbExceptionStash stash(env);
    try {
      SetFlag(kRecording, RecorderTakesEvents(env));
    } catch (const std::bad_alloc&) {
      TbClearException(env);
    }
  }
  vm_parts.looking.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The natives of com.ardenwick.tolbry.ServiceStats.

namespace {

// The layout of ServiceStats' figures.
enum FigureIndex {
  kBegun = 0,                      // by kind
  kEnded = kBegun + kTbCallKinds,  // by result, kOk first
  // From here on each figure has one place, in the same order as the array `rest` in StatsFigures.
  // The assertion there notices a different number of figures but not a different order, so change
  // both together.
  kInFlight = kEnded + kTbCallResults,
  kTotalNs,
  kMaxNs,
  kP50Ns,
  kP90Ns,
  kP99Ns,
  kP999Ns,
  kMeasured,
  kCpuNs,
  kAllocatedBytes,
  kTasks,
  kTaskCpuNs,
  kTaskAllocatedBytes,
  kFigureCount
};

// The public entry of `figures`, the window's, with `in_flight` from the
// absolute sums, durations in nanoseconds.
void Fill(const TbCallFigures& figures, uint64_t max_ticks, uint64_t in_flight, double ns_per_tick,
          TbServiceStats* entry) {
  // Rounds to the nearest nanosecond: 3 ticks of 0.4 ns make 1.2 and give 1.
  auto ns = [ns_per_tick](uint64_t ticks) {
    return static_cast<uint64_t>(std::llround(static_cast<double>(ticks) * ns_per_tick));
  };
  for (int i = 0; i < kTbCallKinds; ++i) entry->begun[i] = figures.begun[i];
  entry->succeeded = figures.ended[0];
  // Result 0 is success and is stored apart, so every failure moves down one place: ended[1]
  // becomes failed[0].
  for (int i = 1; i < kTbCallResults; ++i) entry->failed[i - 1] = figures.ended[i];
  entry->in_flight = in_flight;
  entry->total_ns = ns(figures.wall_ticks);
  entry->max_ns = ns(max_ticks);
  entry->p50_ns = ns(figures.PercentileTicks(0.5, max_ticks));
  entry->p90_ns = ns(figures.PercentileTicks(0.9, max_ticks));
  entry->p99_ns = ns(figures.PercentileTicks(0.99, max_ticks));
  entry->p999_ns = ns(figures.PercentileTicks(0.999, max_ticks));
  for (int i = 0; i < kTbLatencyBuckets; ++i) entry->buckets[i] = figures.buckets[i];
  entry->measured = figures.measured;
  entry->cpu_ns = figures.cpu_ns;
  entry->allocated_bytes = figures.allocated_bytes;
  entry->tasks = figures.tasks;
  entry->task_cpu_ns = figures.task_cpu_ns;
  entry->task_allocated_bytes = figures.task_allocated_bytes;
  entry->timed = figures.timed;
}

// Needs the sums since the start, not a window's: a call begun before a reset and ended after it
// would count as ended only. Threads go on counting while the sums are taken, so more ends than
// begins can be seen; that gives 0 instead of wrapping round.
uint64_t InFlight(const TbCallFigures& absolute) {
  const uint64_t begun = absolute.Begun();
  const uint64_t ended = absolute.Ended();
  return begun > ended ? begun - ended : 0;
}

// Gives the slot's figures since the last reset. A slot out of range gives an array of zeros, and
// null is returned when the array cannot be made. C++ exceptions are caught here because they must
// not pass into the VM's frames.
jlongArray JNICALL StatsFigures(JNIEnv* env, jclass, jlong slot) {
  try {
    TbServiceStats entry{};
    if (slot > 0 && static_cast<uint64_t>(slot) < TbCallSlots()) {
      Windows& windows = TheWindows();
      TbLock<TbMutex> lock(windows.lock);
      // kKeep leaves the windows where they are, so a read from Java takes nothing from the host's
      // next delta.
      const std::vector<TbCallFigures> sums = SumAll(TbCallWindow::kKeep);
      const TbCallFigures& absolute = sums[static_cast<size_t>(slot)];
      const TbCallFigures figures = absolute.Since(BaseOf(windows.since_reset, slot));
      Fill(figures, figures.max_since_reset, InFlight(absolute), TbCallNsPerTick(), &entry);
    }
    jlong values[kFigureCount];
    for (int i = 0; i < kTbCallKinds; ++i) values[kBegun + i] = static_cast<jlong>(entry.begun[i]);
    values[kEnded] = static_cast<jlong>(entry.succeeded);
    for (int i = 1; i < kTbCallResults; ++i)
      values[kEnded + i] = static_cast<jlong>(entry.failed[i - 1]);
    // From kInFlight on, in the order of FigureIndex.
    const uint64_t rest[] = {entry.in_flight,
                             entry.total_ns,
                             entry.max_ns,
                             entry.p50_ns,
                             entry.p90_ns,
                             entry.p99_ns,
                             entry.p999_ns,
                             entry.measured,
                             entry.cpu_ns,
                             entry.allocated_bytes,
                             entry.tasks,
                             entry.task_cpu_ns,
                             entry.task_allocated_bytes};
    static_assert(kInFlight + sizeof(rest) / sizeof(rest[0]) == kFigureCount, "every figure");
    for (size_t i = 0; i < sizeof(rest) / sizeof(rest[0]); ++i) {
      values[kInFlight + i] = static_cast<jlong>(rest[i]);
    }
    jlongArray array = env->NewLongArray(kFigureCount);
    if (array != nullptr) env->SetLongArrayRegion(array, 0, kFigureCount, values);
    return array;
  } catch (...) {
    return nullptr;
  }
}

// A slot without a record gives an empty string.
jstring JNICALL StatsName(JNIEnv* env, jclass, jlong slot) {
  try {
    const TbCallRecord* record =
        slot > 0 ? TheRecords().BySlot(static_cast<uint32_t>(slot)) : nullptr;
    return NewJavaString(env, record != nullptr ? record->name : std::string());
  } catch (...) {
    return nullptr;
  }
}

// A task of ServiceExecutors ended on the calling thread, which may be any
// thread of the VM. One that ran inside a call of the library is part of
// that call's own figures.
void JNICALL ChargeTask(JNIEnv*, jclass, jlong slot, jlong cpu_ns, jlong bytes) {
  if (slot <= 0 || static_cast<uint64_t>(slot) >= TbCallSlots()) return;
  if ((TbCallGlobals.flags.load(std::memory_order_relaxed) & kAccounting) == 0) return;
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return;
  TbCallCounters* counters = TbCallCountersOf(state, static_cast<uint32_t>(slot));
  if (counters == nullptr) return;
  // The task is counted in either case; only its CPU time and bytes are left out inside a call,
  // where the call's own measuring on this thread covers them.
  TbAdd(counters->tasks, 1);
  if (state->calls > 0) return;
  // Negative amounts become 0 before the cast, which would turn -1 into 18446744073709551615.
  TbAdd(counters->task_cpu_ns, static_cast<uint64_t>(std::max<jlong>(0, cpu_ns)));
  TbAdd(counters->task_allocated_bytes, static_cast<uint64_t>(std::max<jlong>(0, bytes)));
}

// What one measurement costs, in call-clock ticks: the median of a few.
uint64_t MeasureCost(JNIEnv* env) {
  uint64_t costs[9];
  for (uint64_t& cost : costs) {
    // Takes the same four readings as BeginMore and EndMore together, in the same order.
    const uint64_t begin = TbCallClockNow();
    AllocatedBytes(env);
    ThreadCpuNs();
    ThreadCpuNs();
    AllocatedBytes(env);
    cost = TbCallClockNow() - begin;
  }
  std::sort(std::begin(costs), std::end(costs));
  // The fifth of nine sorted costs, so that a slow first round or an interruption does not raise
  // the result.
  return costs[4];
}

// Takes over the local reference: it is deleted even when no global one could be made, and the
// result is null then.
jobject GlobalOf(JNIEnv* env, jobject local) {
  if (local == nullptr) return nullptr;
  jobject global = TbNewGlobalRef(env, local);
  env->DeleteLocalRef(local);
  return global;
}

}  // namespace

// Finds each part of the VM by itself. One that is missing has its exception cleared and stays off
// without stopping the others, and the flags are stored only after all the parts are set.
void LoadMetrics(JNIEnv* env, const TbMetricsSettings& settings) {
  // Starts from empty parts. The null environment drops old references without deleting them,
  // since they could only belong to an earlier VM.
  FreeMetrics(nullptr);
  TbLocalRef<jclass> loader_class(env, env->FindClass("com/ardenwick/tolbry/ServiceClassLoader"));
  jfieldID loader_slot = loader_class ? env->GetFieldID(loader_class, "statsSlot", "J") : nullptr;
  if (loader_slot != nullptr) {
    vm_parts.loader_class = static_cast<jclass>(TbNewGlobalRef(env, loader_class));
    // Set only once the class is held, because TbLabelLoader tests the slot alone and then uses
    // the class.
    if (vm_parts.loader_class != nullptr) vm_parts.loader_slot = loader_slot;
  }
  TbClearException(env);
  TbLocalRef<jclass> stats(env, env->FindClass("com/ardenwick/tolbry/ServiceStats"));
  if (stats) {
    JNINativeMethod natives[] = {
        {const_cast<char*>("figures"), const_cast<char*>("(J)[J"),
         reinterpret_cast<void*>(&StatsFigures)},
        {const_cast<char*>("nameOf"), const_cast<char*>("(J)Ljava/lang/String;"),
         reinterpret_cast<void*>(&StatsName)},
        {const_cast<char*>("chargeTask"), const_cast<char*>("(JJJ)V"),
         reinterpret_cast<void*>(&ChargeTask)},
    };
    if (env->RegisterNatives(stats, natives, 3) == 0) {
      // The reference keeps the class, and with it the registered natives, from being unloaded.
      vm_parts.stats_class = static_cast<jclass>(TbNewGlobalRef(env, stats));
    }
  }
  TbClearException(env);
  if (settings.figures && settings.accounting) {
    TbLocalRef<jclass> factory(env, env->FindClass("java/lang/management/ManagementFactory"));
    TbLocalRef<jclass> bean_class(env, env->FindClass("com/sun/management/ThreadMXBean"));
    jmethodID get_bean = factory ? env->GetStaticMethodID(factory, "getThreadMXBean",
                                                          "()Ljava/lang/management/ThreadMXBean;")
                                 : nullptr;
    if (bean_class) {
      vm_parts.allocated_bytes =
          env->GetMethodID(bean_class, "getCurrentThreadAllocatedBytes", "()J");
    }
    if (get_bean != nullptr && vm_parts.allocated_bytes != nullptr) {
      jobject bean = env->CallStaticObjectMethod(factory, get_bean);
      // The factory promises only the standard interface, while the byte count belongs to the
      // com.sun one. With another bean, thread_bean stays null: allocated bytes read as 0 and CPU
      // time is still measured.
      if (!env->ExceptionCheck() && bean != nullptr && env->IsInstanceOf(bean, bean_class)) {
        vm_parts.thread_bean = GlobalOf(env, bean);
      } else if (bean != nullptr) {
        env->DeleteLocalRef(bean);
      }
    }
    TbClearException(env);
    // Must follow the lookup of the bean, so that the cost includes the calls to it.
    vm_parts.measure_ticks = MeasureCost(env);
  }
  TbLocalRef<jclass> recorder(env, env->FindClass("jdk/jfr/FlightRecorder"));
  if (recorder) {
    vm_parts.recorder_initialized = env->GetStaticMethodID(recorder, "isInitialized", "()Z");
    if (vm_parts.recorder_initialized != nullptr) {
      vm_parts.recorder = static_cast<jclass>(TbNewGlobalRef(env, recorder));
    }
  }
  TbClearException(env);
  // Accounting is set only along with the figures, since its samples go into the same counters.
  uint32_t flags = settings.figures ? kFigures : 0;
  if (settings.figures && settings.accounting) flags |= kAccounting;
  if (RecorderTakesEvents(env)) flags |= kRecording;
  TbClearException(env);
  TbCallGlobals.flags.store(flags, std::memory_order_relaxed);
  // 1e8 ns, a tenth of a second, in clock ticks: at 0.5 ns per tick, 200000000. In the next line
  // the limit for short calls, 2000 ns, becomes 4000 ticks in the same way.
  vm_parts.look_ticks = static_cast<uint64_t>(1e8 / TbCallNsPerTick());
  TbSetCallTiming(static_cast<uint64_t>(kShortCallNs / TbCallNsPerTick()), kShortPeriod);
  TbCallGlobals.next_look.store(
      vm_parts.recorder != nullptr ? TbCallClockNow() + vm_parts.look_ticks : UINT64_MAX,
      std::memory_order_relaxed);
}

// Turns off the looks and the flags before it drops the parts, so that calls beginning afterwards
// no longer ask for them. kFigures stays as it is, since plain counting needs no VM. A null `env`
// abandons the references.
void FreeMetrics(JNIEnv* env) {
  TbCallGlobals.next_look.store(UINT64_MAX, std::memory_order_relaxed);
  SetFlag(kRecording, false);
  SetFlag(kAccounting, false);
  if (env != nullptr) {
    TbDeleteGlobalRef(env, vm_parts.thread_bean);
    TbDeleteGlobalRef(env, vm_parts.recorder);
    TbDeleteGlobalRef(env, vm_parts.stats_class);
    TbDeleteGlobalRef(env, vm_parts.loader_class);
    if (const EventIds* ids = vm_parts.events.load(std::memory_order_acquire)) {
      TbDeleteGlobalRef(env, ids->cls);
    }
  }
  // The exchange takes the ids out before they are freed, so a later load finds null. Deleting
  // null does nothing.
  delete vm_parts.events.exchange(nullptr, std::memory_order_acq_rel);
  vm_parts.thread_bean = nullptr;
  vm_parts.allocated_bytes = nullptr;
  vm_parts.recorder = nullptr;
  vm_parts.recorder_initialized = nullptr;
  vm_parts.loader_class = nullptr;
  vm_parts.loader_slot = nullptr;
  vm_parts.stats_class = nullptr;
  vm_parts.measure_ticks = 0;
}

// Switching the figures off takes accounting with them. Switching them on again does not bring it
// back; that takes TbSetAccounting.
void TbSetCallFigures(bool on) {
  SetFlag(kFigures, on);
  if (!on) SetFlag(kAccounting, false);
}

void TbSetAccounting(bool on) { SetFlag(kAccounting, on); }

// ---------------------------------------------------------------------------
// The host's entry points.

namespace {

// The snapshot with what its entries' texts point into.
struct Snapshot : TbStatsSnapshot {
  // Value-initialises the public part, so that its fields start as zero.
  Snapshot() : TbStatsSnapshot() {}
  // One entry per record, then the total as the last one. The public part points into these
  // vectors, so they must not change once it is filled in.
  std::vector<TbServiceStats> entries;
  std::vector<std::string> names;
  std::vector<std::string> class_names;
};

// Builds a snapshot of the time since the last reset or, with TB_STATS_DELTA, since the last delta
// read, and then starts a new delta window. The caller owns the result and gives it back to
// TbFreeServiceStats.
TbStatsSnapshot* TakeSnapshot(int flags) {
  const bool delta = (flags & TB_STATS_DELTA) != 0;
  auto snapshot = std::make_unique<Snapshot>();
  // Copied before the sums are taken, so that each record listed here already had its slot when
  // `sums` was sized. In the other order, a record made in between could index past its end.
  std::vector<const TbCallRecord*> records = TheRecords().All();
  std::sort(records.begin(), records.end(), [](const TbCallRecord* a, const TbCallRecord* b) {
    // Services come before classes, and each group is in order of name.
    if (a->is_class != b->is_class) return !a->is_class;
    return a->name < b->name;
  });
  snapshot->entries.resize(records.size() + 1);
  snapshot->names.reserve(records.size());
  snapshot->class_names.reserve(records.size());
  for (const TbCallRecord* record : records) {
    snapshot->names.push_back(record->name);
    snapshot->class_names.push_back(record->class_name.load(std::memory_order_acquire));
  }
  const double ns_per_tick = TbCallNsPerTick();
  Windows& windows = TheWindows();
  {
    // Held from the summing until the bases have moved on, so that of two delta reads at once
    // neither reports the other's calls again.
    TbLock<TbMutex> lock(windows.lock);
    const std::vector<TbCallFigures> sums =
        SumAll(delta ? TbCallWindow::kNewRead : TbCallWindow::kKeep);
    const uint64_t now = TbMonotonicNs();
    const std::vector<TbCallFigures>& bases = delta ? windows.since_read : windows.since_reset;
    TbCallFigures total_absolute;
    TbCallFigures total;
    // Goes over the slots and not the records, so the total includes a slot whose record is not in
    // the list.
    for (size_t slot = 0; slot < sums.size(); ++slot) {
      total_absolute.Add(sums[slot]);
      total.Add(sums[slot].Since(BaseOf(bases, slot)));
    }
    for (size_t i = 0; i < records.size(); ++i) {
      const TbCallFigures& absolute = sums[records[i]->slot];
      const TbCallFigures figures = absolute.Since(BaseOf(bases, records[i]->slot));
      Fill(figures, delta ? figures.max_since_read : figures.max_since_reset, InFlight(absolute),
           ns_per_tick, &snapshot->entries[i]);
    }
    Fill(total, delta ? total.max_since_read : total.max_since_reset, InFlight(total_absolute),
         ns_per_tick, &snapshot->entries.back());
    snapshot->window_ns = now - (delta ? windows.read_ns : windows.reset_ns);
    if (delta) {
      // The sums just reported become the next base, so consecutive deltas neither overlap nor
      // leave a gap: with 100 calls at the last read, 130 now and 150 next time, the reads give 30
      // and then 20.
      windows.since_read = sums;
      windows.read_ns = now;
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    TbServiceStats& entry = snapshot->entries[i];
    // The pointers are taken only after all texts are in place, since a short string keeps its
    // characters inside itself and they would move with it.
    entry.name = snapshot->names[i].c_str();
    entry.class_name = snapshot->class_names[i].c_str();
    entry.kind = records[i]->is_class ? TB_STATS_CLASS : TB_STATS_SERVICE;
    entry.loaded = std::max(0, records[i]->instances.load(std::memory_order_relaxed));
  }
  TbServiceStats& totals = snapshot->entries.back();
  totals.name = "";
  totals.class_name = "";
  totals.kind = TB_STATS_TOTAL;
  // The field starts at zero from the resize and adds up the entries of services and classes
  // alike.
  for (size_t i = 0; i < records.size(); ++i) totals.loaded += snapshot->entries[i].loaded;
  TbStatsSnapshot& view = *snapshot;
  // Tells the host how far apart the entries lie.
  view.entry_size = sizeof(TbServiceStats);
  view.count = static_cast<uint32_t>(snapshot->entries.size());
  view.delta = delta ? 1 : 0;
  view.accounting =
      (TbCallGlobals.flags.load(std::memory_order_relaxed) & kAccounting) != 0 ? 1 : 0;
  for (int i = 0; i < kTbLatencyBuckets; ++i) {
    // The open-ended bucket keeps UINT64_MAX as its mark; scaled to nanoseconds, it could leave
    // the range of llround.
    const uint64_t end = TbLatencyBucketEnd(i);
    view.bucket_end_ns[i] =
        end == UINT64_MAX
            ? UINT64_MAX
            : static_cast<uint64_t>(std::llround(static_cast<double>(end) * ns_per_tick));
  }
  view.entries = snapshot->entries.data();
  return snapshot.release();
}

}  // namespace

extern "C" TbStatsSnapshot* TbGetServiceStats(int flags) {
  return TbWithCancellationHeld([flags]() -> TbStatsSnapshot* {
    try {
      return TakeSnapshot(flags);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return nullptr;
    }
  });
}

extern "C" void TbFreeServiceStats(TbStatsSnapshot* snapshot) {
  // Every snapshot handed out is a Snapshot.
  delete static_cast<Snapshot*>(snapshot);
}

extern "C" void TbResetServiceStats() {
  TbWithCancellationHeld([]() -> int {
    try {
      Windows& windows = TheWindows();
      TbLock<TbMutex> lock(windows.lock);
      std::vector<TbCallFigures> sums = SumAll(TbCallWindow::kReset);
      // A reset starts the delta window afresh too, so the next delta read covers only the time
      // since the reset. The sums are copied here and moved in the next line, where they are used
      // last.
      windows.since_read = sums;
      windows.since_reset = std::move(sums);
      windows.reset_ns = windows.read_ns = TbMonotonicNs();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Without memory the windows go on.
    }
    return 0;
  });
}
