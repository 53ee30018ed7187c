#include "bridge/vm/jvm.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/base/java_exception.h"
#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "bridge/natives/natives.h"
#include "bridge/services/departed_loaders.h"
#include "bridge/services/env_list.h"
#include "bridge/services/housekeeping.h"
#include "bridge/services/java_env.h"
#include "bridge/services/jdk_preparation.h"
#include "bridge/services/metrics.h"
#include "bridge/services/render.h"
#include "bridge/services/service_calls.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_list.h"
#include "bridge/threads/thread_state.h"
#include "bridge/vm/options.h"
#include "bridge/vm/shutdown.h"
#include "bridge/vm/vm_output.h"
#include "bridge/vm/vm_trial.h"
#include "util/names.h"

extern "C" {
void* hJvm = nullptr;
TbCreateJavaVMFunc CreateJavaVM = nullptr;
}

// The library's global objects, constructed in this order when it is loaded
// and destroyed in the reverse order when it is unloaded. None of their
// destructors takes a lock or calls the VM.
TbJavaThreadList ThreadList;
TbJavaEnvList EnvList;
TbMutex ProtectAttach;
extern "C" {
std::string TolbryDirHere;
}

namespace {

bool IsSet(const char* text) { return text != nullptr && *text != '\0'; }

// Why a later TbInitJava must fail at once: a VM was created in the process
// (and failed inside, was destroyed, or was left running by TbFreeJava),
// and HotSpot creates one VM per process. Written only by TbInitJava and
// TbFreeJava.
std::string vm_refusal;

// How long TbFreeJava waits, all in all, for the calls in flight and for the
// threads that keep the VM alive. Written only by TbInitJava.
int shutdown_timeout_ms = 10000;

void Refuse(const std::string& why) {
  vm_refusal = "a Java VM cannot be created again in this process: " + why;
}

const char* JniErrorName(jint code) {
  switch (code) {
    case JNI_EDETACHED: return "thread detached";
    case JNI_EVERSION: return "JNI version not supported";
    case JNI_ENOMEM: return "not enough memory";
    case JNI_EEXIST: return "a Java VM already exists in the process";
    case JNI_EINVAL: return "invalid arguments";
    default: return "unknown error";
  }
}

// Why the runtime library could not be opened: the loader's own text, and
// for a default that does not exist, where a JDK keeps its runtime.
std::string OpenFailure(const std::string& library, bool is_default, const std::string& home) {
  const char* why = dlerror();
  if (is_default && access(library.c_str(), F_OK) != 0) {
    return "the default Java runtime " + library +
           " does not exist; a JDK keeps its runtime library in lib/server/libjvm.so under its "
           "Java home (" + home + "/lib/server/libjvm.so): pass it as the runtime library";
  }
  return "cannot open the Java runtime " + library + ": " + (why != nullptr ? why : "unknown error");
}

// The VM calls these when Java code (or the VM itself) ends the process, so
// that the host learns why before it is gone.
void JNICALL OnVmExit(jint code) {
  char text[96];
  snprintf(text, sizeof(text), "*** The Java VM ends the process with exit code %d ***\n",
           static_cast<int>(code));
  TbMessage(text);
}

// Runs inside HotSpot's fatal-error handling: the report is written
// without memory or stdio (TbFatalMessage).
void JNICALL OnVmAbort() { TbFatalMessage("*** The Java VM aborts the process ***\n"); }

// A VM can start from a Java home that holds no runtime and then fail its
// services (on JDK 17 every one, as loading a service's class needs the
// runtime's security settings; on later JDKs those that use them): what is
// missing, or "" when the runtime is there.
std::string UnusableHomeProblem(JNIEnv* env) {
  const struct {
    const char* cls;
    const char* method;  // a static method whose lookup initialises the class
    const char* signature;
  } probes[] = {
      {"java/lang/Object", nullptr, nullptr},
      {"java/security/Security", "getProviders", "()[Ljava/security/Provider;"},
  };
  for (const auto& probe : probes) {
    TbLocalRef<jclass> cls(env, env->FindClass(probe.cls));
    if (cls && probe.method != nullptr) env->GetStaticMethodID(cls, probe.method, probe.signature);
    if (!env->ExceptionCheck()) continue;
    TbLocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
    env->ExceptionClear();
    std::string name = probe.cls;
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    return name + " cannot be initialised (" + TbDescribeThrowable(env, thrown, 0) + ")";
  }
  return std::string();
}

void CloseRuntimeLibrary() {
  MyFreeLibrary(hJvm);
  hJvm = nullptr;
}

// A VM that was created but cannot serve: destroyed again, and no other can
// be made in the process.
int GiveUp(JNIEnv* env, const std::string& why) {
  TbFail(why);
  // The JDK's preparation began before; it ends first.
  TbAwaitJdkPreparationUntil(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(shutdown_timeout_ms));
  TbFreeJdkPreparation(env);
  jvm->DestroyJavaVM();
  TbEndVmGeneration();
  CloseRuntimeLibrary();
  Refuse("the earlier one was destroyed because " + why);
  return 0;
}

// What TbInitJava makes of its arguments.
struct StartSettings {
  std::string install_dir;   // as TolbryDirHere becomes
  std::string initial_heap;  // "" when left out
  std::string max_heap;
  std::string library;  // the runtime library to open
  bool default_library = false;
  std::string home;  // the Java home
  std::string java_lib_dir;
  std::vector<std::string> user_options;  // from the option text
};

StartSettings MakeStartSettings(const char* install_dir, const char* initial_heap,
                                const char* max_heap, const char* java_home,
                                const char* runtime_library, const char* option_text) {
  StartSettings settings;
  settings.install_dir = install_dir;
  AddDirSuffix(settings.install_dir);
  RemoveDirSuffix(settings.install_dir);
  AddDirSuffix(settings.install_dir);
  if (IsSet(initial_heap)) settings.initial_heap = initial_heap;
  if (IsSet(max_heap)) settings.max_heap = max_heap;
  // The defaults lie inside the installation directory, also when it is
  // written without a trailing separator.
  std::string base = install_dir;
  AddDirSuffix(base);
  settings.default_library = !IsSet(runtime_library);
  settings.library =
      IsSet(runtime_library) ? std::string(runtime_library) : base + "Java/lib/amd64/libjava.so";
  SetDirName(settings.library);
  settings.home = IsSet(java_home) ? std::string(java_home) : base + "Java";
  settings.java_lib_dir = settings.home;
  AddDirSuffix(settings.java_lib_dir);
  settings.java_lib_dir += "lib";
  SetDirName(settings.home);
  SetDirName(settings.java_lib_dir);
  settings.user_options = ScanOptionText(option_text);
  return settings;
}

// These two are written after the VM's threads exist and never destroyed:
// a thread of the VM may end the process (System.exit), and the destructors
// that exit runs would race with what the creating thread wrote.
// The settings of the VM that runs, for a later TbInitJava to compare its
// arguments with. Written only by TbInitJava and TbFreeJava.
StartSettings& running_settings = *new StartSettings();
// What a TbInitJava that succeeds leaves as its reason (TbSetNote).
// Written only by TbInitJava.
std::string& start_note = *new std::string();

// How long a trial start in a child may take at most.
constexpr int kTrialTimeoutMs = 30000;

std::string Quoted(const std::string& text) {
  return text.empty() ? std::string("none") : "\"" + text + "\"";
}

// Why a second TbInitJava changes nothing: each of its arguments that the
// running VM was not started with; "" when they are all the same.
std::string NotApplied(const StartSettings& asked) {
  const StartSettings& running = running_settings;
  std::vector<std::string> differences;
  const struct {
    const char* what;
    const std::string& asked;
    const std::string& running;
  } settings[] = {
      {"the installation directory", asked.install_dir, running.install_dir},
      {"the initial heap", asked.initial_heap, running.initial_heap},
      {"the maximum heap", asked.max_heap, running.max_heap},
      {"the Java home", asked.home, running.home},
      {"the runtime library", asked.library, running.library},
  };
  for (const auto& setting : settings) {
    if (setting.asked == setting.running) continue;
    differences.push_back(std::string(setting.what) + " " + Quoted(setting.asked) +
                          " (the running VM's: " + Quoted(setting.running) + ")");
  }
  const auto missing_from = [](const std::vector<std::string>& options,
                               const std::vector<std::string>& others) {
    std::string missing;
    for (const std::string& option : options) {
      if (std::find(others.begin(), others.end(), option) != others.end()) continue;
      missing += (missing.empty() ? "" : " ") + option;
    }
    return missing;
  };
  const std::string added = missing_from(asked.user_options, running.user_options);
  if (!added.empty()) differences.push_back("the VM options " + added + ", which the running VM was not given");
  const std::string left_out = missing_from(running.user_options, asked.user_options);
  if (!left_out.empty()) {
    differences.push_back("no VM options " + left_out + ", which the running VM was given");
  }
  if (differences.empty()) return std::string();
  std::string note = "a Java VM runs already, and TbInitJava applied none of its arguments; "
                     "these differ from the running VM's: ";
  for (size_t i = 0; i < differences.size(); ++i) note += (i == 0 ? "" : "; ") + differences[i];
  return note;
}

std::string CreationFailure(jint code) {
  return "JNI_CreateJavaVM failed (" + std::to_string(code) + ": " + JniErrorName(code) + ")";
}

// ": " and the last lines of what the VM said, or "".
std::string WhatTheVmSaid(const std::string& said) {
  const std::string lines = TbLastVmLines(said);
  return lines.empty() ? lines : ": " + lines;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

// Tries `texts` in a child first when `to_try` names options that may end
// the process: 1 when the VM of this process may be created with them, 0
// (with the reason) when it may not.
int TryFirst(const StartSettings& settings, const std::vector<std::string>& texts,
             const std::vector<std::string>& to_try) {
  const TbVmTrial trial = TbTryVmStart(settings.library, texts, kTrialTimeoutMs);
  switch (trial.outcome) {
    case TbVmTrial::Outcome::kStarted:
      return 1;
    case TbVmTrial::Outcome::kRefused:
      TbPassOnVmOutput(trial.said);
      return TbFail(CreationFailure(trial.code) + " when its options were tried in a child "
                    "process" + WhatTheVmSaid(trial.said));
    case TbVmTrial::Outcome::kEnded:
      TbPassOnVmOutput(trial.said);
      return TbFail("the Java VM would end the process with these options (tried in a child "
                    "process first because of " + Joined(to_try) + ", the child " +
                    trial.ending + ")" + WhatTheVmSaid(trial.said));
    case TbVmTrial::Outcome::kNoRuntime:
      return 1;  // opening it here says why
    case TbVmTrial::Outcome::kNotTried:
      break;
  }
  const std::string text = "*** TbInitJava could not try the options " + Joined(to_try) +
                           " in a child process first (" + trial.ending +
                           "); the Java VM may end the process if it cannot use them ***\n";
  TbMessage(text.c_str());
  return 1;
}

int InitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
             const char* java_home, const char* runtime_library, const char* option_text) {
  start_note.clear();
  // The parent's VM is no VM of a forked child's.
  if (TbInForkedChild()) {
    return TbFail("TbInitJava cannot run in a child forked from a process that used the library");
  }
  // A VM that TbFreeJava left running serves no more.
  if (!vm_refusal.empty()) return TbFail(vm_refusal);
  if (jvm != nullptr) {
    // The defaults of an argument left out are the running VM's.
    start_note = NotApplied(MakeStartSettings(
        install_dir != nullptr ? install_dir : running_settings.install_dir.c_str(), initial_heap,
        max_heap, java_home, runtime_library, option_text));
    return 1;
  }
  if (install_dir == nullptr) {
    return TbFail("TbInitJava needs the installation directory; it was given null");
  }

  StartSettings settings = MakeStartSettings(install_dir, initial_heap, max_heap, java_home,
                                             runtime_library, option_text);
  TolbryDirHere = settings.install_dir;
  const std::string& library = settings.library;
  const std::string& home = settings.home;

  const TbLibrarySwitches switches = TbReadLibrarySwitches(settings.user_options);
  if (!switches.problem.empty()) return TbFail(switches.problem);
  // The options that the host gives: its heap settings, then the text's.
  std::vector<std::string> given;
  if (!settings.initial_heap.empty()) given.push_back(settings.initial_heap);
  if (!settings.max_heap.empty()) given.push_back(settings.max_heap);
  given.insert(given.end(), settings.user_options.begin(), settings.user_options.end());
  const std::string heap_problem = TbHeapProblem(given);
  if (!heap_problem.empty()) return TbFail(heap_problem);

  std::vector<std::string> texts;
  texts.reserve(kTbMaxUserOptions + 5);
  texts.push_back(BuildClassPathOption(TolbryDirHere, settings.java_lib_dir));
  std::string home_option = "-Djava.home=" + home;
  SetDirName(home_option);
  texts.push_back(std::move(home_option));
  texts.push_back("-Xrs");
  texts.insert(texts.end(), given.begin(), given.end());

  // The VM ends the process for some options while it is created: those
  // that are not known to be safe are tried in a child first, before this
  // process opens the runtime library.
  const std::vector<std::string> to_try =
      switches.try_options ? TbOptionsToTryFirst(given) : std::vector<std::string>();
  if (!to_try.empty() && !TryFirst(settings, texts, to_try)) return 0;

  dlerror();
  hJvm = MyLoadLibrary(library.c_str());
  if (hJvm == nullptr) return TbFail(OpenFailure(library, settings.default_library, home));
  CreateJavaVM =
      reinterpret_cast<TbCreateJavaVMFunc>(MyGetLibFunction(hJvm, "JNI_CreateJavaVM"));
  if (CreateJavaVM == nullptr) {
    CloseRuntimeLibrary();
    std::string reason = library + " has no JNI_CreateJavaVM";
    if (library.size() >= 10 && library.compare(library.size() - 10, 10, "libjava.so") == 0) {
      reason += " (libjava.so holds the class library; the VM is lib/server/libjvm.so)";
    }
    return TbFail(reason);
  }

  // First the hooks, so that they hear what the VM says of every option:
  // what it prints, and that it ends or aborts the process.
  char print_hook[] = "vfprintf";
  char exit_hook[] = "exit";
  char abort_hook[] = "abort";
  std::vector<JavaVMOption> options = {
      {print_hook, reinterpret_cast<void*>(&TbVmPrint)},
      {exit_hook, reinterpret_cast<void*>(&OnVmExit)},
      {abort_hook, reinterpret_cast<void*>(&OnVmAbort)},
  };
  for (std::string& text : texts) options.push_back(JavaVMOption{&text[0], nullptr});
  JavaVMInitArgs args = TbVmInitArgs(options.data(), options.size());

  JNIEnv* env = nullptr;
  // A runtime of the invocation interface (not a stand-in with only
  // JNI_CreateJavaVM) keeps what a failed creation left in the process.
  const bool one_vm_per_process = MyGetLibFunction(hJvm, "JNI_GetCreatedJavaVMs") != nullptr;
  TbBeginVmRecord();
  const jint created = CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args);
  const std::string said = TbEndVmRecord();
  if (created < 0) {
    jvm = nullptr;
    CloseRuntimeLibrary();
    const std::string reason = CreationFailure(created) + WhatTheVmSaid(said);
    if (one_vm_per_process) Refuse(reason);
    return TbFail(reason);
  }
  // First, as the JDK's facilities are prepared beside what follows.
  TbStartJdkPreparation(env);
  if (!RegisterBridgeNatives(env)) {
    return GiveUp(env, "the library's natives cannot be registered");
  }
  if (!LoadServiceCalls(env)) {
    return GiveUp(env, "the Java VM refuses the library's call helper " +
                           std::string("com.ardenwick.tolbry.ServiceCalls"));
  }
  const std::string home_problem = UnusableHomeProblem(env);
  if (!home_problem.empty()) {
    const std::string warning = "The Java home " + home + " holds no usable Java runtime: " +
                                home_problem;
    PrintFramedMessage(warning.c_str());
    start_note = warning;
    TbSetJavaHomeProblem("the Java home " + home + " is unusable: " + home_problem);
  }
  LoadHousekeeping(env, switches.check_leaks);
  LoadDepartedLoaders(env, switches.native_library_timeout_ms);
  LoadShutdownReport(env);
  LoadRendererIds(env);
  TbMetricsSettings metrics;
  metrics.figures = switches.metrics;
  metrics.accounting = switches.accounting;
  LoadMetrics(env, metrics);
  TbSetKeepAttached(switches.keep_attached);
  shutdown_timeout_ms = switches.shutdown_timeout_ms;
  running_settings = std::move(settings);
  // The creating thread is attached by the library, as a plain thread: its
  // first outermost call detaches it unless threads are kept attached, and
  // its end detaches it when it is still attached.
  if (TbThreadState* state = TbOwnThreadState()) {
    state->owns_attachment = true;
    state->daemon = false;
    state->attachment_vm = TbVmGeneration();
    state->created_vm.store(true, std::memory_order_relaxed);
  }
  return 1;
}

std::string Count(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// TbFreeJava gives up: the VM and whatever still runs in it stay, calls
// are refused from now on, and no VM can be created again in the process.
void LeaveVmRunning(const std::string& why) {
  const std::string text = "*** TbFreeJava leaves the Java VM running: " + why +
                           "; the process can end, but no Java VM can be created in it again ***\n";
  TbMessage(text.c_str());
  Refuse("TbFreeJava left the earlier one running: " + why);
  TbStayShutDown();
}

void FreeJava() {
  if (jvm == nullptr) return;
  // The VM of a forked child's parent is not the child's to destroy.
  if (TbInForkedChild()) return;
  // Called back by the host during a call, it would pull the VM from under
  // that call: it does nothing.
  TbThreadState* self = TbPeekThreadState();
  if (self != nullptr && self->calls > 0) return;
  // An earlier TbFreeJava left the VM running: it stays so.
  if (!vm_refusal.empty()) return;
  const TbShutdownClock::time_point begin = TbShutdownClock::now();
  const TbShutdownClock::time_point deadline =
      begin + std::chrono::milliseconds(shutdown_timeout_ms);
  const std::string waited = "after " + std::to_string(shutdown_timeout_ms) + " ms ";
  TbBeginShutdown();
  const bool calls_ended = TbWaitForCalls(self, deadline);
  JNIEnv* env = nullptr;
  MyAttachCurrentThread(&env);
  if (env != nullptr && env->ExceptionCheck()) env->ExceptionClear();
  // The last of them may have ended since the wait looked.
  const size_t open = calls_ended ? 0 : TbReportOpenCalls(env, self, shutdown_timeout_ms);
  if (open > 0) {
    // Their services and threads stay as they are, for the calls to go on.
    LeaveVmRunning(waited + Count(open, "call is", "calls are") + " still inside the library");
    return;
  }
  // The VM goes with the services: what they leave behind does not matter.
  // The JDK's preparation may still run when no service was loaded.
  TbAwaitJdkPreparationUntil(deadline);
  FreeHousekeeping(env);
  EnvList.RemoveAll();
  // No call is open: everything removed goes now, whatever a pin says.
  TbReclaimAll();
  // DestroyJavaVM would wait without end for a thread that is no daemon.
  const int threads = TbAwaitLastThreads(env, begin, deadline);
  if (threads > 0) {
    LeaveVmRunning(waited + Count(static_cast<size_t>(threads), "thread that is no daemon still runs",
                                  "threads that are no daemons still run"));
    return;
  }
  FreeShutdownReport(env);
  TbFreeJdkPreparation(env);
  FreeDepartedLoaders(env);
  FreeServiceCalls(env);
  FreeRendererIds(env);
  FreeMetrics(env);
  MyDetachCurrentThread();
  ThreadList.RemoveAll();
  TbCloseDaemonDetaches();
  jvm->DestroyJavaVM();
  TbEndVmGeneration();
  CloseRuntimeLibrary();
  running_settings = StartSettings();
  TbSetJavaHomeProblem(std::string());
  Refuse("the earlier one was destroyed by TbFreeJava");
  TbEndShutdown();
}

}  // namespace

extern "C" int TbInitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
                          const char* java_home, const char* runtime_library,
                          const char* option_text) {
  const int result = TbRunEntry("TbInitJava", [&] {
    return InitJava(install_dir, initial_heap, max_heap, java_home, runtime_library, option_text);
  });
  // Only memory for the texts can run out, all before the VM exists.
  if (result == 0 && jvm == nullptr && hJvm != nullptr) CloseRuntimeLibrary();
  if (result == 1 && !start_note.empty()) TbSetNote(start_note);
  return result;
}

extern "C" const char* TbGetVersion() { return TB_VERSION; }

extern "C" void TbFreeJava() {
  TbRunQuietEntry([] { FreeJava(); });
}
