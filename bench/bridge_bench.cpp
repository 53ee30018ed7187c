// The library beside raw JNI: every case runs the library's path and a raw
// JNI path that does the same work, on the library's own VM in the same
// process, in alternating rounds, and ends as one row of the table printed
// at the end (library time, raw time, ratio, latency and fairness figures).
//
// One process holds one VM, and keeping threads attached is an option of
// TbInitJava, so the keep-attached cases run in a second process: the
// benchmark runs itself again with --tbbench_child before it creates its own
// VM and takes the rows of that run through a pipe.
//
// Flags of its own (Google Benchmark's flags pass on to both processes):
//   --tbbench_rounds=N      timed rounds per side and timing (default 7)
//   --tbbench_round_ms=N    length of one round (default 150; the
//                           fresh-thread case has twice as many rounds, each
//                           twice as long: creating a thread is slow and
//                           varies much on a virtual machine)
//   --tbbench_table=PATH    also write the final table to PATH
//   --tbbench_single        run no second process (no keep-attached rows)
//   --tbbench_breakdown     run only the pieces of the library's paths
//                           (breakdown.h), without the table
//   --tbbench_vm_options=T  more options for TbInitJava's option text
//   --tbbench_startup_rounds=N  rounds of the start-up cases (default 11,
//                           at least 7)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_hosts.h"
#include "bench/bench_measure.h"
#include "bench/breakdown.h"
#include "bench/startup.h"
#include "bridge/services/env_list.h"
#include "bridge/services/metrics.h"
#include "bridge/base/jni_refs.h"
#include "bridge/vm/jvm.h"
#include "tbjava/tbjava.h"

namespace tbbench {
namespace {

// ---------------------------------------------------------------------------
// What the raw sides use, looked up once after the VM starts.

struct RawIds {
  jobject trivial = nullptr;  // the library's own instance of BenchTrivial
  jmethodID command = nullptr;
  jobject renderer = nullptr;  // the library's instance of BenchRender
  jmethodID render = nullptr;
  jclass rend_class = nullptr;  // global reference
  jmethodID rend_init = nullptr;
  jmethodID get_output = nullptr;
  jfieldID content_type = nullptr;
  jobject class_bean = nullptr;  // ClassLoadingMXBean, global reference
  jmethodID loaded_classes = nullptr;
  jclass system_class = nullptr;  // java.lang.System, global reference
  jmethodID gc = nullptr;
  jobject runtime = nullptr;  // Runtime.getRuntime(), global reference
  jmethodID total_memory = nullptr;
  jmethodID free_memory = nullptr;
};
RawIds ids;

constexpr char kServiceTrivial[] = "trivial";
constexpr char kServiceReenter[] = "reenter";
constexpr char kServiceParamLib[] = "paramlib";
constexpr char kServiceParamRaw[] = "paramraw";
constexpr char kServiceRender[] = "render";
constexpr char kServiceBusy[] = "busy";
constexpr int kParamCalls = 1000;  // getParameter calls per command

// Settings of the case being measured; written between cases only.
std::string param_name = "v20";
size_t render_bytes = 1024;

bool ClearFailure(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Raw: one call with a cached method id on an attached thread.
inline bool RawCall(JNIEnv* env) {
  const jboolean result = env->CallBooleanMethod(ids.trivial, ids.command);
  return !ClearFailure(env) && result == JNI_TRUE;
}

// Raw: what TbsRender does for a render, written straight against JNI with
// everything cached: the input array, the four texts, the request, Render,
// the content type and the output copied out.
bool RawRender(JNIEnv* env, BenchRenderer* renderer) {
  const int size = renderer->GetInputSize();
  jbyteArray input = env->NewByteArray(size);
  if (input == nullptr) {
    ClearFailure(env);
    return false;
  }
  env->SetByteArrayRegion(input, 0, size, reinterpret_cast<const jbyte*>(renderer->GetInputBuffer()));
  jstring first = env->NewStringUTF(renderer->GetFirstText());
  jstring second = env->NewStringUTF(renderer->GetSecondText());
  jstring third = env->NewStringUTF(renderer->GetThirdText());
  jstring fourth = env->NewStringUTF(renderer->GetFourthText());
  bool ok = false;
  jobject request = nullptr;
  if (!ClearFailure(env)) {
    request = env->NewObject(ids.rend_class, ids.rend_init, input, first, second, third, fourth);
  }
  if (request != nullptr && !ClearFailure(env)) {
    const jboolean rendered = env->CallBooleanMethod(ids.renderer, ids.render, request);
    if (!ClearFailure(env) && rendered == JNI_TRUE) {
      auto type = static_cast<jstring>(env->GetObjectField(request, ids.content_type));
      if (type != nullptr) {
        const char* chars = env->GetStringUTFChars(type, nullptr);
        if (chars != nullptr) {
          renderer->SetContentType(chars);
          env->ReleaseStringUTFChars(type, chars);
        }
        env->DeleteLocalRef(type);
      }
      auto output = static_cast<jbyteArray>(env->CallObjectMethod(request, ids.get_output));
      if (!ClearFailure(env) && output != nullptr) {
        const jsize length = env->GetArrayLength(output);
        char* target = renderer->AllocOutputBuffer(length);
        if (target != nullptr) {
          env->GetByteArrayRegion(output, 0, length, reinterpret_cast<jbyte*>(target));
          ok = true;
        }
        env->DeleteLocalRef(output);
      }
    }
  }
  ClearFailure(env);
  if (request != nullptr) env->DeleteLocalRef(request);
  env->DeleteLocalRef(fourth);
  env->DeleteLocalRef(third);
  env->DeleteLocalRef(second);
  env->DeleteLocalRef(first);
  env->DeleteLocalRef(input);
  return ok;
}

// ---------------------------------------------------------------------------
// Per-thread host objects and the natives of BenchNatives.

struct ThreadData {
  BenchCommand command{kServiceTrivial};
  BenchCommand outer{kServiceReenter};
  BenchCommand param_lib{kServiceParamLib};
  BenchCommand param_raw{kServiceParamRaw};
  BenchCommand busy{kServiceBusy};
  std::unique_ptr<BenchRenderer> renderer;
  JNIEnv* env = nullptr;
  bool host_attached = false;  // the benchmark attached the thread itself
};

ThreadData& Data(Worker& worker) { return *static_cast<ThreadData*>(worker.host); }

// The worker whose command is in progress on this thread (re-entry), and the
// host object of BenchParamRaw's command.
thread_local Worker* current_worker = nullptr;
thread_local TbServiceCommand* current_host = nullptr;

jboolean JNICALL ReenterNative(JNIEnv* env, jclass) {
  Worker* worker = current_worker;
  if (worker == nullptr || worker->recorder == nullptr) return JNI_FALSE;
  BenchCommand& inner = Data(*worker).command;
  if (worker->raw) {
    RunLoop(worker->stop(), worker->timing, *worker->recorder, [env] { return RawCall(env); });
  } else {
    RunLoop(worker->stop(), worker->timing, *worker->recorder,
            [&inner] { return TbsCommand(&inner) == 1; });
  }
  return JNI_TRUE;
}

jlong JNICALL HostObjectNative(JNIEnv*, jclass) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(current_host));
}

// The same host calls as the library's Int_GetParameter (257 bytes first, a
// second fetch of needed + 1 bytes for a longer value), with the conversions
// that JNI offers: GetStringUTFChars for the name, NewStringUTF for the value.
jstring JNICALL RawGetParameterNative(JNIEnv* env, jclass, jlong host, jstring name) {
  auto* command = reinterpret_cast<TbServiceCommand*>(static_cast<intptr_t>(host));
  if (command == nullptr || name == nullptr) return env->NewStringUTF("");
  const char* key = env->GetStringUTFChars(name, nullptr);
  if (key == nullptr) return nullptr;
  char first[257];
  first[0] = '\0';
  int needed = 0;
  command->GetParameter(key, first, sizeof(first), &needed);
  first[sizeof(first) - 1] = '\0';
  jstring value;
  if (needed < static_cast<int>(sizeof(first))) {
    value = env->NewStringUTF(first);
  } else {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[needed + 1]);
    if (buffer) {
      buffer[0] = '\0';
      command->GetParameter(key, buffer.get(), needed + 1, &needed);
      buffer[needed] = '\0';
    }
    value = env->NewStringUTF(buffer ? buffer.get() : "");
  }
  env->ReleaseStringUTFChars(name, key);
  return value;
}

bool RegisterBenchNatives(JNIEnv* env) {
  jclass cls = env->FindClass("BenchNatives");
  if (cls == nullptr) {
    ClearFailure(env);
    return false;
  }
  JNINativeMethod methods[] = {
      {const_cast<char*>("reenter"), const_cast<char*>("()Z"),
       reinterpret_cast<void*>(&ReenterNative)},
      {const_cast<char*>("hostObject"), const_cast<char*>("()J"),
       reinterpret_cast<void*>(&HostObjectNative)},
      {const_cast<char*>("rawGetParameter"),
       const_cast<char*>("(JLjava/lang/String;)Ljava/lang/String;"),
       reinterpret_cast<void*>(&RawGetParameterNative)},
  };
  const bool ok = env->RegisterNatives(cls, methods, 3) == 0;
  env->DeleteLocalRef(cls);
  return ok && !ClearFailure(env);
}

// ---------------------------------------------------------------------------
// The cases: setups, teardowns and rounds.

void SetupPlain(Worker& worker) {
  auto* data = new ThreadData;
  data->renderer = std::make_unique<BenchRenderer>(render_bytes);
  for (BenchCommand* command : {&data->param_lib, &data->param_raw}) {
    command->Set("which", param_name);
    command->Set("calls", std::to_string(kParamCalls));
    command->Set("v20", std::string(20, 'p'));
    command->Set("v1000", std::string(1000, 'p'));
  }
  worker.host = data;
}

// The host attaches the thread itself; the library must leave it attached.
void SetupHostAttached(Worker& worker) {
  SetupPlain(worker);
  ThreadData& data = Data(worker);
  worker.ok = jvm->AttachCurrentThread(reinterpret_cast<void**>(&data.env), nullptr) == JNI_OK;
  data.host_attached = worker.ok;
  worker.env = data.env;
}

// Keep-attached mode: the first command attaches the thread, which stays
// attached; the raw side then calls on the same attachment.
void SetupKeptAttached(Worker& worker) {
  SetupPlain(worker);
  ThreadData& data = Data(worker);
  worker.ok = TbsCommand(&data.command) == 1 &&
              jvm->GetEnv(reinterpret_cast<void**>(&data.env), JNI_VERSION_1_8) == JNI_OK;
  worker.env = data.env;
}

void Teardown(Worker& worker) {
  ThreadData* data = &Data(worker);
  if (data->host_attached) jvm->DetachCurrentThread();
  delete data;
  worker.host = nullptr;
}

void FreshLibraryRound(Worker& worker, Timing timing, Recorder& recorder) {
  BenchCommand& command = Data(worker).command;
  RunLoop(worker.stop(), timing, recorder, [&command] {
    bool ok = false;
    std::thread thread([&] { ok = TbsCommand(&command) == 1; });
    thread.join();
    return ok;
  });
}

void FreshRawRound(Worker& worker, Timing timing, Recorder& recorder) {
  RunLoop(worker.stop(), timing, recorder, [] {
    bool ok = false;
    std::thread thread([&] {
      JNIEnv* env = nullptr;
      if (jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
      ok = RawCall(env);
      jvm->DetachCurrentThread();
    });
    thread.join();
    return ok;
  });
}

void CommandRound(Worker& worker, Timing timing, Recorder& recorder) {
  BenchCommand& command = Data(worker).command;
  RunLoop(worker.stop(), timing, recorder, [&command] { return TbsCommand(&command) == 1; });
}

// The figures of the calls, and accounting, as each side of a case has them:
// set by every worker at the start of its round (to the same values: a
// round's workers run one side), so the two sides alternate in one run.
void SwitchedRound(Worker& worker, Timing timing, Recorder& recorder, bool figures,
                   bool accounting, BenchCommand ThreadData::*which) {
  TbSetCallFigures(figures);
  TbSetAccounting(figures && accounting);
  BenchCommand& command = Data(worker).*which;
  RunLoop(worker.stop(), timing, recorder, [&command] { return TbsCommand(&command) == 1; });
}

void FiguresOnRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, true, false, &ThreadData::command);
}
void FiguresOffRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, false, false, &ThreadData::command);
}
void AccountingOnRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, true, true, &ThreadData::command);
}
void AccountingOffRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, true, false, &ThreadData::command);
}
void BusyAccountingOnRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, true, true, &ThreadData::busy);
}
void BusyAccountingOffRound(Worker& worker, Timing timing, Recorder& recorder) {
  SwitchedRound(worker, timing, recorder, true, false, &ThreadData::busy);
}

// After a case that switched them: the figures as the library ships them.
void TeardownSwitches(Worker& worker) {
  TbSetCallFigures(true);
  TbSetAccounting(false);
  Teardown(worker);
}

void RawCallRound(Worker& worker, Timing timing, Recorder& recorder) {
  JNIEnv* env = Data(worker).env;
  RunLoop(worker.stop(), timing, recorder, [env] { return RawCall(env); });
}

// One outer command per round; its Java code calls ReenterNative, which runs
// the round's loop of inner commands (or raw calls) on this thread.
void ReenterRound(Worker& worker, Timing, Recorder& recorder) {
  current_worker = &worker;
  if (TbsCommand(&Data(worker).outer) != 1) ++recorder.failures;
  current_worker = nullptr;
}

void ParamLibraryRound(Worker& worker, Timing timing, Recorder& recorder) {
  BenchCommand& command = Data(worker).param_lib;
  RunLoop(worker.stop(), timing, recorder, [&command] { return TbsCommand(&command) == 1; });
}

void ParamRawRound(Worker& worker, Timing timing, Recorder& recorder) {
  BenchCommand& command = Data(worker).param_raw;
  current_host = &command;
  RunLoop(worker.stop(), timing, recorder, [&command] { return TbsCommand(&command) == 1; });
  current_host = nullptr;
}

void RenderLibraryRound(Worker& worker, Timing timing, Recorder& recorder) {
  BenchRenderer* renderer = Data(worker).renderer.get();
  RunLoop(worker.stop(), timing, recorder, [renderer] {
    return TbsRender(renderer, kServiceRender) == 1 && renderer->output_size() == render_bytes;
  });
}

void RenderRawRound(Worker& worker, Timing timing, Recorder& recorder) {
  ThreadData& data = Data(worker);
  BenchRenderer* renderer = data.renderer.get();
  JNIEnv* env = data.env;
  RunLoop(worker.stop(), timing, recorder, [env, renderer] {
    return RawRender(env, renderer) && renderer->output_size() == render_bytes;
  });
}

// ---------------------------------------------------------------------------
// Benchmarks and rows.

RoundPlan plan;
std::mutex rows_lock;
std::vector<Row> rows;  // guarded by rows_lock

void AddRow(Row row) {
  std::lock_guard<std::mutex> lock(rows_lock);
  rows.push_back(std::move(row));
}

struct CaseSpec {
  int order;
  std::string bench_name;
  std::string row_name;
  std::string baseline;
  Case c;
  int time_scale = 1;  // rounds this many times longer
  std::function<void()> prepare;
  int round_scale = 1;  // this many times more rounds
};

void SetCounters(benchmark::State& state, const Row& row) {
  const SideResult& lib = row.library;
  const SideResult& raw = row.raw;
  state.counters["raw_ns"] = raw.ns_per_unit;
  state.counters["ratio"] = raw.ns_per_unit > 0 ? lib.ns_per_unit / raw.ns_per_unit : 0;
  state.counters["round_ratio_min"] = row.ratios.min;
  state.counters["round_ratio_max"] = row.ratios.max;
  if (lib.has_latency) {
    state.counters["p99.9_us"] = static_cast<double>(lib.p999) / 1000;
    state.counters["raw_p99.9_us"] = static_cast<double>(raw.p999) / 1000;
    state.counters["max_us"] = static_cast<double>(lib.max) / 1000;
    state.counters["raw_max_us"] = static_cast<double>(raw.max) / 1000;
  }
  if (row.threads > 1) {
    state.counters["fewest"] = static_cast<double>(lib.min_per_thread);
    state.counters["most"] = static_cast<double>(lib.max_per_thread);
  }
  if (lib.failures > 0 || raw.failures > 0) state.SkipWithError("operations failed");
}

void RunCase(benchmark::State& state, const CaseSpec& spec, int threads) {
  for (auto _ : state) {
    if (spec.prepare) spec.prepare();
    RoundPlan scaled = plan;
    scaled.round_time *= spec.time_scale;
    scaled.rounds *= spec.round_scale;
    Row row;
    row.order = spec.order + threads;
    row.name = spec.row_name;
    row.baseline = spec.baseline;
    row.threads = threads;
    if (!MeasureCase(spec.c, threads, scaled, &row.library, &row.raw, &row.ratios)) {
      state.SkipWithError("a thread's setup failed");
      break;
    }
    state.SetIterationTime(row.library.ns_per_unit * 1e-9);
    SetCounters(state, row);
    AddRow(std::move(row));
  }
}

void Register(const CaseSpec& spec, std::vector<int> thread_counts) {
  for (int threads : thread_counts) {
    const std::string name = spec.bench_name + "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [spec, threads](benchmark::State& state) {
                                   RunCase(state, spec, threads);
                                 })
        ->Iterations(1)
        ->UseManualTime();
  }
}

Case MakeCase(void (*setup)(Worker&), Side library, Side raw) {
  Case c;
  c.setup = setup;
  c.teardown = &Teardown;
  c.library = library;
  c.raw = raw;
  return c;
}

const std::vector<int> kThreadCounts = {1, 4, 8, 14};
// The figures' goal is stated for 1 and 16 threads.
const std::vector<int> kFiguresThreadCounts = {1, 4, 8, 14, 16};
// A fresh thread per command costs a thread's creation and the VM's attach
// and detach, which grow with the threads that do it at once.
const std::vector<int> kFreshThreadCounts = {1, 4, 8, 16};

void RegisterDefaultModeCases() {
  Register({100, "command/fresh_thread", "command, fresh thread (default mode)",
            "a new thread: AttachCurrentThread, cached CallBooleanMethod, DetachCurrentThread",
            MakeCase(&SetupPlain, {&FreshLibraryRound}, {&FreshRawRound}), 2, nullptr, 2},
           kFreshThreadCounts);
  Register({200, "command/host_attached", "command, host-attached thread",
            "cached CallBooleanMethod on an attached thread",
            MakeCase(&SetupHostAttached, {&CommandRound}, {&RawCallRound}), 1, nullptr},
           kThreadCounts);
  {
    Case figures = MakeCase(&SetupHostAttached, {&FiguresOnRound}, {&FiguresOffRound});
    figures.teardown = &TeardownSwitches;
    Register({250, "command/figures", "command, host-attached thread, figures on / off",
              "the same TbsCommand without the figures of the calls (as -Dtbjava.metrics=false; "
              "switched between rounds)",
              figures, 1, nullptr},
             kFiguresThreadCounts);
    Case trivial = MakeCase(&SetupHostAttached, {&AccountingOnRound}, {&AccountingOffRound});
    trivial.teardown = &TeardownSwitches;
    Register({800, "command/accounting_trivial", "trivial command, accounting on / off",
              "the same TbsCommand with the figures but without accounting "
              "(-Dtbjava.accounting=true switched between rounds)",
              trivial, 1, nullptr},
             {1, 16});
    Case busy = MakeCase(&SetupHostAttached, {&BusyAccountingOnRound}, {&BusyAccountingOffRound});
    busy.teardown = &TeardownSwitches;
    Register({820, "command/accounting_50us", "50 us command, accounting on / off",
              "the same TbsCommand of a service that spins 50 us, without accounting", busy, 1,
              nullptr},
             {1, 16});
  }
  Register({400, "command/reentered", "command re-entered from Java",
            "cached CallBooleanMethod from the same native inside a command",
            MakeCase(&SetupPlain, {&ReenterRound}, {&ReenterRound}), 1, nullptr},
           kThreadCounts);
  const struct {
    int order;
    const char* name;
    const char* parameter;
    const char* row;
  } params[] = {{500, "get_parameter/20_bytes", "v20", "getParameter, 20-byte value"},
                {510, "get_parameter/1000_bytes", "v1000", "getParameter, 1000-byte value"}};
  for (const auto& param : params) {
    Case c = MakeCase(&SetupHostAttached, {&ParamLibraryRound}, {&ParamRawRound});
    c.unit_per_op = kParamCalls;
    c.latency = false;
    const std::string parameter = param.parameter;
    Register({param.order, param.name, param.row,
              "a native of the benchmark: GetStringUTFChars, the same host fetches, "
              "NewStringUTF (both inside a command, 1000 calls per command)",
              c, 1, [parameter] { param_name = parameter; }},
             {1});
  }
  const struct {
    int order;
    const char* name;
    size_t bytes;
    const char* row;
  } renders[] = {{600, "render/1_KiB", 1024, "TbsRender, 1 KiB, host-attached thread"},
                 {610, "render/1_MiB", 1024 * 1024, "TbsRender, 1 MiB, host-attached thread"}};
  for (const auto& render : renders) {
    Case c = MakeCase(&SetupHostAttached, {&RenderLibraryRound}, {&RenderRawRound});
    c.latency = false;
    const size_t bytes = render.bytes;
    // Twice the rounds: a megabyte render's time depends on where the heap
    // stands in its cycle.
    Register({render.order, render.name, render.row,
              "NewByteArray, SetByteArrayRegion, four NewStringUTF, NewObject(tbrend), "
              "CallBooleanMethod(Render), ContentType, GetOutputBuffer, GetByteArrayRegion; "
              "ids cached",
              c, 1, [bytes] { render_bytes = bytes; }, 2},
             {1});
  }
}

// ---------------------------------------------------------------------------
// 1 M commands in keep-attached mode.

int64_t ResidentBytes() {
  FILE* file = fopen("/proc/self/statm", "r");
  if (file == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = fscanf(file, "%ld %ld", &size, &resident);
  fclose(file);
  return read == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

int LoadedClasses(JNIEnv* env) {
  if (ids.class_bean == nullptr) return -1;
  const jint count = env->CallIntMethod(ids.class_bean, ids.loaded_classes);
  return ClearFailure(env) ? -1 : count;
}

// The Java heap in use right after a full collection: what the commands
// keep, without the garbage that a collection would take.
int64_t HeapAfterCollection(JNIEnv* env) {
  env->CallStaticVoidMethod(ids.system_class, ids.gc);
  const jlong total = env->CallLongMethod(ids.runtime, ids.total_memory);
  const jlong free = env->CallLongMethod(ids.runtime, ids.free_memory);
  return ClearFailure(env) ? -1 : static_cast<int64_t>(total - free);
}

struct Figures {
  int64_t rss = 0;
  int64_t heap = 0;
  int64_t global_refs = 0;
  int classes = 0;
};

Figures TakeFigures(JNIEnv* env) {
  const int64_t heap = HeapAfterCollection(env);
  return Figures{ResidentBytes(), heap, TbGlobalRefCount(), LoadedClasses(env)};
}

constexpr int kMillion = 1000000;
constexpr int kFirstCommands = 10000;
constexpr int kBlocks = 10;

void RunMillion(benchmark::State& state) {
  for (auto _ : state) {
    Row row;
    row.order = 700;
    row.name = "1 M commands, keep-attached mode";
    row.baseline = "cached CallBooleanMethod on an attached thread, as many calls";
    row.threads = 1;
    Figures start, end;
    std::thread thread([&] {
      ThreadData data;
      int64_t lib_failures = 0, raw_failures = 0;
      for (int i = 0; i < kFirstCommands; ++i) lib_failures += TbsCommand(&data.command) != 1;
      JNIEnv* env = nullptr;
      if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) {
        row.library.failures = kMillion;
        return;
      }
      for (int i = 0; i < kFirstCommands; ++i) raw_failures += !RawCall(env);
      LoadedClasses(env);  // any class the first call loads is loaded now
      start = TakeFigures(env);
      const int block = (kMillion - kFirstCommands) / kBlocks;
      int64_t lib_ns = 0, raw_ns = 0;
      for (int b = 0; b < kBlocks; ++b) {
        for (bool raw : {b % 2 == 1, b % 2 == 0}) {
          const Clock::time_point before = Clock::now();
          if (raw) {
            for (int i = 0; i < block; ++i) raw_failures += !RawCall(env);
          } else {
            for (int i = 0; i < block; ++i) lib_failures += TbsCommand(&data.command) != 1;
          }
          const int64_t ns = (Clock::now() - before).count();
          (raw ? raw_ns : lib_ns) += ns;
        }
      }
      end = TakeFigures(env);
      row.library.units = static_cast<int64_t>(block) * kBlocks;
      row.raw.units = row.library.units;
      row.library.ns_per_unit = static_cast<double>(lib_ns) / static_cast<double>(row.library.units);
      row.raw.ns_per_unit = static_cast<double>(raw_ns) / static_cast<double>(row.raw.units);
      row.library.failures = lib_failures;
      row.raw.failures = raw_failures;
    });
    thread.join();
    char notes[320];
    snprintf(notes, sizeof(notes),
             "after %d / after %d: RSS %.1f / %.1f MiB; Java heap after a collection %.2f / %.2f "
             "MiB; global refs %" PRId64 " / %" PRId64 "; loaded classes %d / %d",
             kFirstCommands, kMillion, static_cast<double>(start.rss) / (1 << 20),
             static_cast<double>(end.rss) / (1 << 20), static_cast<double>(start.heap) / (1 << 20),
             static_cast<double>(end.heap) / (1 << 20), start.global_refs, end.global_refs,
             start.classes, end.classes);
    row.notes = notes;
    state.SetIterationTime(row.library.ns_per_unit * 1e-9);
    state.counters["raw_ns"] = row.raw.ns_per_unit;
    state.counters["ratio"] =
        row.raw.ns_per_unit > 0 ? row.library.ns_per_unit / row.raw.ns_per_unit : 0;
    state.counters["rss_start_MiB"] = static_cast<double>(start.rss) / (1 << 20);
    state.counters["rss_end_MiB"] = static_cast<double>(end.rss) / (1 << 20);
    state.counters["heap_start_MiB"] = static_cast<double>(start.heap) / (1 << 20);
    state.counters["heap_end_MiB"] = static_cast<double>(end.heap) / (1 << 20);
    state.counters["grefs_start"] = static_cast<double>(start.global_refs);
    state.counters["grefs_end"] = static_cast<double>(end.global_refs);
    state.counters["classes_start"] = start.classes;
    state.counters["classes_end"] = end.classes;
    if (row.library.failures > 0 || row.raw.failures > 0) state.SkipWithError("commands failed");
    AddRow(std::move(row));
  }
}

// The start-up cases (startup.h), at the top of the table.
int startup_rounds = 11;

void RunStartupCase(benchmark::State& state, StartupCase c, int order, const std::string& name) {
  for (auto _ : state) {
    c.rounds = startup_rounds;
    Row row;
    row.order = order;
    row.name = name;
    row.baseline = "java -cp startup.jar StartupMain: the same work in main(), without an "
                   "application archive";
    std::string error;
    if (!MeasureStartup(c, &row, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(row.library.ns_per_unit * 1e-9);
    SetCounters(state, row);
    AddRow(std::move(row));
  }
}

void RegisterStartupCases() {
  const struct {
    int order;
    const char* name;
    const char* row;
    bool archive;
  } cases[] = {
      {10, "startup/first_command", "first command from process start", false},
      {20, "startup/first_command_archive",
       "first command from process start, library with its class data archive", true},
  };
  for (const auto& spec : cases) {
    StartupCase c;
    c.library_archive = spec.archive;
    const int order = spec.order;
    const std::string name = spec.row;
    benchmark::RegisterBenchmark(spec.name, [c, order, name](benchmark::State& state) {
      RunStartupCase(state, c, order, name);
    })->Iterations(1)->UseManualTime();
  }
}

void RegisterKeepAttachedCases() {
  Register({300, "command/keep_attached", "command, keep-attached mode",
            "cached CallBooleanMethod on an attached thread",
            MakeCase(&SetupKeptAttached, {&CommandRound}, {&RawCallRound}), 1, nullptr},
           kThreadCounts);
  benchmark::RegisterBenchmark("command/keep_attached_1M", &RunMillion)
      ->Iterations(1)
      ->UseManualTime();
}

// ---------------------------------------------------------------------------
// The VM and the services.

bool InitService(const char* name, const char* class_name) {
  BenchCommand init(name);
  init.MakeInit(std::string(TB_BENCH_SERVICES) + class_name);
  return TbsCommand(&init) == 1;
}

std::string extra_vm_options;

bool StartVm(bool keep_attached) {
  setenv("CLASSPATH", TB_BENCH_NATIVES_JAR, 1);
  // A fixed heap with regions large enough that a megabyte array is an
  // ordinary object, touched from the start in the default process: renders
  // allocate a megabyte each, and a heap that grows, shrinks or faults its
  // pages in on first use, or places each array in regions of its own, makes
  // rounds differ by several times. The keep-attached process, whose million
  // commands must show what they leave in memory, does not touch its heap
  // ahead: its RSS grows with the pages the VM uses.
  // Accounting is loaded with the VM and switched on only for the rounds
  // that measure it.
  std::string options =
      "-XX:+DisableAttachMechanism -XX:G1HeapRegionSize=4m -Dtbjava.accounting=true";
  if (keep_attached) {
    options += " -Dtbjava.keepAttached=true";
  } else {
    options += " -XX:+AlwaysPreTouch";
  }
  if (!extra_vm_options.empty()) options += " " + extra_vm_options;
  if (TbInitJava(TB_BUILD_DIR, "-Xms1g", "-Xmx1g", TB_JAVA_HOME, TB_JVM_LIBRARY,
                 options.c_str()) != 1) {
    fprintf(stderr, "cannot start the Java VM\n");
    return false;
  }
  JNIEnv* env = nullptr;
  if (jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) return false;
  if (!RegisterBenchNatives(env)) {
    fprintf(stderr, "cannot register the natives of BenchNatives\n");
    return false;
  }
  if (!InitService(kServiceTrivial, "BenchTrivial") ||
      !InitService(kServiceReenter, "BenchReenter") ||
      !InitService(kServiceParamLib, "BenchParamLib") ||
      !InitService(kServiceParamRaw, "BenchParamRaw") ||
      !InitService(kServiceRender, "BenchRender") || !InitService(kServiceBusy, "BenchBusy")) {
    fprintf(stderr, "cannot initialise the benchmark services\n");
    return false;
  }
  TbSetAccounting(false);
  // In the default mode the first command detached this thread, which the
  // library had attached when it made the VM: attach it again as the host.
  if (jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return false;
  TbJavaEnv* trivial = EnvList.Find(kServiceTrivial);
  TbJavaEnv* render = EnvList.Find(kServiceRender);
  if (trivial == nullptr || render == nullptr) return false;
  ids.trivial = trivial->serviceObject;
  ids.renderer = render->serviceObject;
  {
    TbLocalRef<jclass> cls(env, env->GetObjectClass(ids.trivial));
    ids.command = env->GetMethodID(cls, "Command", "()Z");
  }
  {
    TbLocalRef<jclass> cls(env, env->GetObjectClass(ids.renderer));
    ids.render = env->GetMethodID(cls, "Render", "(Lcom/ardenwick/tolbry/tbrend;)Z");
  }
  TbLocalRef<jclass> rend(env, env->FindClass("com/ardenwick/tolbry/tbrend"));
  if (rend) {
    ids.rend_class = static_cast<jclass>(env->NewGlobalRef(rend));
    ids.rend_init = env->GetMethodID(
        rend, "<init>",
        "([BLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    ids.get_output = env->GetMethodID(rend, "GetOutputBuffer", "()[B");
    ids.content_type = env->GetFieldID(rend, "ContentType", "Ljava/lang/String;");
  }
  TbLocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  TbLocalRef<jclass> runtime_class(env, env->FindClass("java/lang/Runtime"));
  if (system && runtime_class) {
    ids.system_class = static_cast<jclass>(env->NewGlobalRef(system));
    ids.gc = env->GetStaticMethodID(system, "gc", "()V");
    jmethodID get_runtime = env->GetStaticMethodID(runtime_class, "getRuntime", "()Ljava/lang/Runtime;");
    ids.total_memory = env->GetMethodID(runtime_class, "totalMemory", "()J");
    ids.free_memory = env->GetMethodID(runtime_class, "freeMemory", "()J");
    if (get_runtime != nullptr) {
      TbLocalRef<jobject> runtime(env, env->CallStaticObjectMethod(runtime_class, get_runtime));
      if (runtime && !env->ExceptionCheck()) ids.runtime = env->NewGlobalRef(runtime);
    }
  }
  TbLocalRef<jclass> factory(env, env->FindClass("java/lang/management/ManagementFactory"));
  TbLocalRef<jclass> bean_class(env, env->FindClass("java/lang/management/ClassLoadingMXBean"));
  if (factory && bean_class) {
    jmethodID get_bean = env->GetStaticMethodID(factory, "getClassLoadingMXBean",
                                                "()Ljava/lang/management/ClassLoadingMXBean;");
    ids.loaded_classes = env->GetMethodID(bean_class, "getLoadedClassCount", "()I");
    if (get_bean != nullptr && ids.loaded_classes != nullptr) {
      TbLocalRef<jobject> bean(env, env->CallStaticObjectMethod(factory, get_bean));
      if (bean && !env->ExceptionCheck()) ids.class_bean = env->NewGlobalRef(bean);
    }
  }
  if (ClearFailure(env) || ids.command == nullptr || ids.render == nullptr ||
      ids.rend_init == nullptr || ids.get_output == nullptr || ids.content_type == nullptr ||
      ids.class_bean == nullptr || ids.gc == nullptr || ids.runtime == nullptr ||
      ids.total_memory == nullptr || ids.free_memory == nullptr) {
    fprintf(stderr, "cannot look up what the raw sides call\n");
    return false;
  }
  return true;
}

void StopVm() {
  JNIEnv* env = nullptr;
  if (jvm != nullptr && jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) == JNI_OK) {
    if (ids.rend_class != nullptr) env->DeleteGlobalRef(ids.rend_class);
    if (ids.class_bean != nullptr) env->DeleteGlobalRef(ids.class_bean);
    if (ids.system_class != nullptr) env->DeleteGlobalRef(ids.system_class);
    if (ids.runtime != nullptr) env->DeleteGlobalRef(ids.runtime);
  }
  ids = RawIds();
  TbFreeJava();
}

// ---------------------------------------------------------------------------
// The second process.

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Runs this program again in keep-attached mode with `args` and returns the
// rows it sends back; false when it failed.
bool RunKeepAttachedProcess(const std::vector<std::string>& args, std::vector<Row>* child_rows) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    std::vector<std::string> child_args = args;
    child_args.push_back("--tbbench_child");
    child_args.push_back("--tbbench_rows_fd=" + std::to_string(fds[1]));
    std::vector<char*> argv;
    for (std::string& arg : child_args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    Row row;
    if (ParseRow(text.substr(begin, end - begin), &row)) child_rows->push_back(row);
    begin = end + 1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
  FILE* file = fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  double one = 0, five = 0, fifteen = 0;
  const int read = fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
  fclose(file);
  if (read != 3) return "?";
  char text[64];
  snprintf(text, sizeof(text), "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

bool TakeFlag(const char* arg, const char* name, std::string* value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0) return false;
  if (arg[length] == '\0') {
    value->clear();
    return true;
  }
  if (arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace
}  // namespace tbbench

int main(int argc, char** argv) {
  using namespace tbbench;
  bool child = false;
  bool single = false;
  bool breakdown = false;
  int rows_fd = -1;
  std::string table_path;
  std::vector<std::string> pass_on = {argv[0]};  // for the second process
  std::vector<char*> benchmark_args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeFlag(argv[i], "--tbbench_child", &value)) {
      child = true;
      continue;
    }
    if (TakeFlag(argv[i], "--tbbench_rows_fd", &value)) {
      rows_fd = atoi(value.c_str());
      continue;
    }
    pass_on.push_back(argv[i]);
    if (TakeFlag(argv[i], "--tbbench_rounds", &value)) {
      plan.rounds = std::max(1, atoi(value.c_str()));
    } else if (TakeFlag(argv[i], "--tbbench_round_ms", &value)) {
      plan.round_time = std::chrono::milliseconds(std::max(10, atoi(value.c_str())));
    } else if (TakeFlag(argv[i], "--tbbench_table", &value)) {
      table_path = value;
    } else if (TakeFlag(argv[i], "--tbbench_single", &value)) {
      single = true;
    } else if (TakeFlag(argv[i], "--tbbench_vm_options", &value)) {
      extra_vm_options = value;
    } else if (TakeFlag(argv[i], "--tbbench_startup_rounds", &value)) {
      startup_rounds = std::max(7, atoi(value.c_str()));
    } else if (TakeFlag(argv[i], "--tbbench_breakdown", &value)) {
      breakdown = true;
    } else {
      benchmark_args.push_back(argv[i]);
    }
  }

  const std::string load_at_start = LoadAverage();
  std::vector<Row> child_rows;
  bool child_ok = true;
  if (!child && !single && !breakdown) {
    printf("== Keep-attached process (-Dtbjava.keepAttached=true) ==\n");
    child_ok = RunKeepAttachedProcess(pass_on, &child_rows);
    printf("\n== Default process ==\n");
  }

  if (!StartVm(child)) return 1;
  BenchCommand breakdown_host(kServiceTrivial);
  BenchRenderer breakdown_renderer(1024);
  BreakdownTargets targets;
  if (breakdown) {
    targets.render_library = [&breakdown_renderer] {
      return TbsRender(&breakdown_renderer, kServiceRender) == 1;
    };
    targets.render_raw = [&breakdown_renderer] {
      JNIEnv* env = nullptr;
      jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
      return RawRender(env, &breakdown_renderer);
    };
    targets.service = ids.trivial;
    targets.command = ids.command;
    targets.loader = EnvList.Find(kServiceTrivial)->classLoader;
    targets.service_name = kServiceTrivial;
    targets.host = &breakdown_host;
    RegisterBreakdown(&targets);
  } else if (child) {
    RegisterKeepAttachedCases();
  } else {
    RegisterStartupCases();
    RegisterDefaultModeCases();
  }
  int benchmark_argc = static_cast<int>(benchmark_args.size());
  benchmark::Initialize(&benchmark_argc, benchmark_args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  int status = 0;
  if (child) {
    std::string text;
    for (const Row& row : rows) text += SerializeRow(row);
    if (rows_fd >= 0 && !WriteAll(rows_fd, text)) status = 1;
  } else if (!breakdown) {
    rows.insert(rows.end(), child_rows.begin(), child_rows.end());
    const std::string table = FormatTable(rows);
    printf("\nLibrary beside raw JNI (%u hardware threads; time per operation: median of the "
           "means of %d rounds of each side, %d for fresh threads and renders; rounds: the "
           "ratio of each library round to the raw round beside it, fewest, median and most; "
           "per thread: fewest-most operations of one thread in all those rounds):\n\n%s",
           std::thread::hardware_concurrency(), plan.rounds, 2 * plan.rounds, table.c_str());
    printf("\nLoad average at the start %s, at the end %s.\n", load_at_start.c_str(),
           LoadAverage().c_str());
    if (!child_ok) printf("\nThe keep-attached process failed: its rows are missing.\n");
    if (!table_path.empty()) {
      FILE* file = fopen(table_path.c_str(), "w");
      if (file != nullptr) {
        fputs(table.c_str(), file);
        fclose(file);
      }
    }
    if (!child_ok) status = 1;
  }
  fflush(stdout);
  StopVm();
  return status;
}
