/*
 * Times the parts that a call into Java is made of, one Google Benchmark function per part: single
 * JNI operations, the library's own steps, whole commands and renders, calls from new threads,
 * clock reads and text conversion. Several come in pairs, library and raw, whose difference is
 * what the library adds. RegisterBreakdown stores the targets and registers the functions; they
 * run later and read the targets then. Most take their JNIEnv from the current thread, which has
 * to be attached to the JVM already, and set up outside the loop whatever should not be timed.
 */
#include "bench/breakdown.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/services/service_calls.h"
#include "bridge/services/env_list.h"
#include "bridge/services/metrics.h"
#include "bridge/threads/call_stats.h"
#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/vm/jvm.h"
#include "bridge/threads/thread_list.h"
#include "bridge/threads/call_scope.h"

namespace tbbench {
namespace {

// Not owned, and null until RegisterBreakdown sets it; the object has to live until the benchmarks
// have run.
const BreakdownTargets* targets = nullptr;

// Attaches nothing: on a thread the JVM does not know, GetEnv fails and the result is null, so the
// benchmarks that call this need an attached thread.
JNIEnv* Env() {
  JNIEnv* env = nullptr;
  jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
  return env;
}

void GetEnv(benchmark::State& state) {
  for (auto _ : state) {
    JNIEnv* env = nullptr;
    benchmark::DoNotOptimize(jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8));
    benchmark::DoNotOptimize(env);
  }
}

void ExceptionCheck(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) benchmark::DoNotOptimize(env->ExceptionCheck());
}

void IsSameObject(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) {
    benchmark::DoNotOptimize(env->IsSameObject(targets->service, targets->loader));
  }
}

// The reference is deleted in the same iteration, as local references would otherwise pile up for
// as long as the loop runs.
void LocalRef(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) env->DeleteLocalRef(env->NewLocalRef(targets->service));
}

void LocalFrame(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) {
    env->PushLocalFrame(16);
    env->PopLocalFrame(nullptr);
  }
}

void FindClass(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) env->DeleteLocalRef(env->FindClass("com/ardenwick/tolbry/tbrend"));
}

// The class is looked up once outside the loop, so only the three ID lookups are timed: the
// constructor, the ContentType field and GetOutputBuffer.
void GetIds(benchmark::State& state) {
  JNIEnv* env = Env();
  TbLocalRef<jclass> cls(env, env->FindClass("com/ardenwick/tolbry/tbrend"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(env->GetMethodID(
        cls, "<init>",
        "([BLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"));
    benchmark::DoNotOptimize(env->GetFieldID(cls, "ContentType", "Ljava/lang/String;"));
    benchmark::DoNotOptimize(env->GetMethodID(cls, "GetOutputBuffer", "()[B"));
  }
}

// The bare JNI call with the method ID at hand, the floor against which RunMethod and Command can
// be read.
void CallCommand(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) {
    benchmark::DoNotOptimize(env->CallBooleanMethod(targets->service, targets->command));
  }
}

void ContextLoaderSwitch(benchmark::State& state) {
  JNIEnv* env = Env();
  for (auto _ : state) TbContextLoaderScope scope(env, targets->loader);
}

// Opens and closes a scope in each iteration, so the constructor and the destructor are both in
// the time. PushPop instead holds one scope open around its whole loop.
void CallScope(benchmark::State& state) {
  for (auto _ : state) {
    TbCallScope scope;
    benchmark::DoNotOptimize(scope.ok());
  }
}

void FindService(benchmark::State& state) {
  const std::string name = targets->service_name;
  for (auto _ : state) benchmark::DoNotOptimize(EnvList.Find(name));
}

void PushPop(benchmark::State& state) {
  TbCallScope scope;
  for (auto _ : state) {
    // Each GetThreadTbIntPtr is matched by a FreeThreadTbIntPtr, so every iteration starts from
    // the same state.
    benchmark::DoNotOptimize(ThreadList.GetThreadTbIntPtr(targets->host, TbHostKind::kCommand));
    ThreadList.FreeThreadTbIntPtr(false);
  }
}

void RunMethod(benchmark::State& state) {
  // Looked up once, so that the cost FindService measures is not in this figure. The service has
  // to be in EnvList by now, since the pointer is used directly.
  TbJavaEnv* service = EnvList.Find(targets->service_name);
  for (auto _ : state) benchmark::DoNotOptimize(service->RunMethod("Command", true));
}

// The argument turns the call figures on (1) or off (0), and the difference between the two runs
// is their cost. They are switched on again at the end because the setting outlives this function
// and would change later benchmarks.
void Command(benchmark::State& state) {
  TbSetCallFigures(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(TbsCommand(targets->host));
  TbSetCallFigures(true);
}

void ToJavaLibrary(benchmark::State& state) {
  JNIEnv* env = Env();
  // Built before the loop, so only the conversion is timed. ToJavaRaw uses the same text and
  // lengths, which makes the two comparable.
  const std::string text(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) env->DeleteLocalRef(NewJavaString(env, text));
}

void ToJavaRaw(benchmark::State& state) {
  JNIEnv* env = Env();
  const std::string text(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) env->DeleteLocalRef(env->NewStringUTF(text.c_str()));
}

void ToHostLibrary(benchmark::State& state) {
  JNIEnv* env = Env();
  TbLocalRef<jstring> value(env, env->NewStringUTF(std::string(state.range(0), 'p').c_str()));
  // Declared outside the loop, so the string's buffer can be reused from one iteration to the
  // next.
  std::string text;
  for (auto _ : state) {
    HostText(env, value, &text);
    benchmark::DoNotOptimize(text.data());
  }
}

void ToHostRaw(benchmark::State& state) {
  JNIEnv* env = Env();
  TbLocalRef<jstring> value(env, env->NewStringUTF(std::string(state.range(0), 'p').c_str()));
  for (auto _ : state) {
    const char* chars = env->GetStringUTFChars(value, nullptr);
    benchmark::DoNotOptimize(chars);
    env->ReleaseStringUTFChars(value, chars);
  }
}

// What a host thread that serves one request does, raw: attach, call,
// detach. Not inlined, so that an instruction count can be taken for it.
__attribute__((noinline)) bool RawFreshCommand() {
  JNIEnv* env = nullptr;
  if (jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return false;
  const bool ok = env->CallBooleanMethod(targets->service, targets->command) == JNI_TRUE;
  // The result is already in `ok`. A pending exception is cleared before the detach, as the JVM
  // would otherwise treat it as uncaught in this thread.
  env->ExceptionClear();
  jvm->DetachCurrentThread();
  return ok;
}

// Creating and joining the thread are part of the time. The work happens on another thread, so the
// registration asks for real time; the CPU time of the benchmark's own thread would miss it.
void FreshLibrary(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { benchmark::DoNotOptimize(TbsCommand(targets->host)); });
    thread.join();
  }
}

void FreshRaw(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { benchmark::DoNotOptimize(RawFreshCommand()); });
    thread.join();
  }
}

// The same, timed inside the new thread only: the thread's creation, which
// on a virtual machine costs more than the rest and varies much, is left out
// (and so is the library's clean-up at the thread's exit).
void FreshInsideLibrary(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    std::thread thread([&seconds] {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(TbsCommand(targets->host));
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    // The join has to come before `seconds` is read: the thread writes it through a reference, and
    // joining makes that write visible. SetIterationTime then supplies the time that UseManualTime
    // expects.
    thread.join();
    state.SetIterationTime(seconds);
  }
}

void FreshInsideRaw(benchmark::State& state) {
  for (auto _ : state) {
    double seconds = 0;
    std::thread thread([&seconds] {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(RawFreshCommand());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    thread.join();
    state.SetIterationTime(seconds);
  }
}

// The clocks that the figures of the calls could read, two reads each as a
// call takes them, with the bucket and counts a call's end writes.
void ClockPairTsc(benchmark::State& state) {
  uint64_t buckets[kTbLatencyBuckets] = {};
  for (auto _ : state) {
    const uint64_t begin = __rdtsc();
    ++buckets[TbLatencyBucket(__rdtsc() - begin)];
  }
  // Uses the array after the loop, so that the compiler cannot drop the counting as unused.
  benchmark::DoNotOptimize(buckets);
}

void ClockPairMonotonic(benchmark::State& state) {
  uint64_t buckets[kTbLatencyBuckets] = {};
  for (auto _ : state) {
    timespec begin, end;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative when a second passes between the reads; the
    // seconds make up for it. From 1 s 999999900 ns to 2 s 50 ns it is 1000000000 - 999999850 =
    // 150 ns.
    ++buckets[TbLatencyBucket(static_cast<uint64_t>((end.tv_sec - begin.tv_sec) * 1000000000 +
                                                    (end.tv_nsec - begin.tv_nsec)))];
  }
  benchmark::DoNotOptimize(buckets);
}

// A single read per iteration and no bucket, unlike the pairs above; a begin and an end would take
// two of these.
void ThreadCpuClock(benchmark::State& state) {
  for (auto _ : state) {
    timespec now;
    benchmark::DoNotOptimize(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now));
  }
}

// One meter begun and ended around nothing, on a thread inside a call.
void Meter(benchmark::State& state) {
  // The record is fetched once, before the loop, so the time is that of the meter alone.
  TbCallRecord* record = TbServiceRecord(targets->service_name, false);
  TbSetAccounting(state.range(0) != 0);
  TbCallScope scope;
  for (auto _ : state) {
    TbCallMeter meter(record, TbCallKind::kCommand);
    benchmark::DoNotOptimize(meter.End(1));
  }
  // Accounting is switched off whichever argument ran, so later benchmarks do not inherit it. The
  // scope is still open here and closes when the function returns.
  TbSetAccounting(false);
}

// Goes through a callable from the targets just as RenderRaw does, so both figures carry the same
// cost of calling it.
void RenderLibrary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(targets->render_library());
}

void RenderRaw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(targets->render_raw());
}

}  // namespace

// Only registers; nothing is timed here. Google Benchmark selects by a regular expression over
// these names, so the common prefix picks out the whole group, while a plus sign or parenthesis in
// a name has to be escaped in a filter.
void RegisterBreakdown(const BreakdownTargets* t) {
  targets = t;
  benchmark::RegisterBenchmark("breakdown/jni/GetEnv", &GetEnv);
  benchmark::RegisterBenchmark("breakdown/jni/ExceptionCheck", &ExceptionCheck);
  benchmark::RegisterBenchmark("breakdown/jni/IsSameObject", &IsSameObject);
  benchmark::RegisterBenchmark("breakdown/jni/NewLocalRef+DeleteLocalRef", &LocalRef);
  benchmark::RegisterBenchmark("breakdown/jni/PushLocalFrame+PopLocalFrame", &LocalFrame);
  benchmark::RegisterBenchmark("breakdown/jni/FindClass(tbrend)", &FindClass);
  benchmark::RegisterBenchmark("breakdown/jni/tbrend_ids(2 GetMethodID+GetFieldID)", &GetIds);
  benchmark::RegisterBenchmark("breakdown/call/CallBooleanMethod(Command)", &CallCommand);
  benchmark::RegisterBenchmark("breakdown/lib/TbContextLoaderScope", &ContextLoaderSwitch);
  benchmark::RegisterBenchmark("breakdown/lib/TbCallScope", &CallScope);
  benchmark::RegisterBenchmark("breakdown/lib/EnvList.Find", &FindService);
  benchmark::RegisterBenchmark("breakdown/lib/push+pop_in_a_call", &PushPop);
  benchmark::RegisterBenchmark("breakdown/lib/TbJavaEnv::RunMethod(Command)", &RunMethod);
  // One function under two names; the argument selects the variant and is also appended to the
  // name, as in "breakdown/lib/TbsCommand/1".
  benchmark::RegisterBenchmark("breakdown/lib/TbsCommand", &Command)->Arg(1);
  benchmark::RegisterBenchmark("breakdown/lib/TbsCommand_without_figures", &Command)->Arg(0);
  benchmark::RegisterBenchmark("breakdown/fresh/TbsCommand_on_a_new_thread", &FreshLibrary)
      ->UseRealTime();
  benchmark::RegisterBenchmark("breakdown/fresh/raw_on_a_new_thread", &FreshRaw)->UseRealTime();
  benchmark::RegisterBenchmark("breakdown/fresh/TbsCommand_inside_the_thread", &FreshInsideLibrary)
      ->UseManualTime();
  benchmark::RegisterBenchmark("breakdown/fresh/raw_inside_the_thread", &FreshInsideRaw)
      ->UseManualTime();
  benchmark::RegisterBenchmark("breakdown/figures/rdtsc_pair+bucket", &ClockPairTsc);
  benchmark::RegisterBenchmark("breakdown/figures/clock_gettime_pair+bucket", &ClockPairMonotonic);
  benchmark::RegisterBenchmark("breakdown/figures/thread_cpu_clock", &ThreadCpuClock);
  benchmark::RegisterBenchmark("breakdown/figures/TbCallMeter", &Meter)->Arg(0);
  benchmark::RegisterBenchmark("breakdown/figures/TbCallMeter_accounting", &Meter)->Arg(1);
  benchmark::RegisterBenchmark("breakdown/render/TbsRender_1KiB", &RenderLibrary);
  benchmark::RegisterBenchmark("breakdown/render/raw_1KiB", &RenderRaw);
  benchmark::RegisterBenchmark("breakdown/text/NewJavaString", &ToJavaLibrary)->Arg(20)->Arg(1000);
  benchmark::RegisterBenchmark("breakdown/text/NewStringUTF", &ToJavaRaw)->Arg(20)->Arg(1000);
  benchmark::RegisterBenchmark("breakdown/text/HostText", &ToHostLibrary)->Arg(5);
  benchmark::RegisterBenchmark("breakdown/text/GetStringUTFChars+Release", &ToHostRaw)->Arg(5);
}

}  // namespace tbbench
