#include "bridge/vm/jvm.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge/base/java_exception.h"
#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "bridge/natives/natives.h"
#include "bridge/services/departed_loaders.h"
#include "bridge/services/env_list.h"
#include "bridge/services/housekeeping.h"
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

// A VM can start from a Java home that holds no runtime and then fail every
// service: say so once, with what is missing.
void WarnWhenUnusable(JNIEnv* env, const std::string& home) {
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
    const std::string text = "The Java home " + home + " holds no usable Java runtime: " + name +
                             " cannot be initialised (" + TbDescribeThrowable(env, thrown, 0) + ")";
    PrintFramedMessage(text.c_str());
    return;
  }
}

void CloseRuntimeLibrary() {
  MyFreeLibrary(hJvm);
  hJvm = nullptr;
}

// A VM that was created but cannot serve: destroyed again, and no other can
// be made in the process.
int GiveUp(const std::string& why) {
  TbFail(why);
  jvm->DestroyJavaVM();
  TbEndVmGeneration();
  CloseRuntimeLibrary();
  Refuse("the earlier one was destroyed because " + why);
  return 0;
}

int InitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
             const char* java_home, const char* runtime_library, const char* option_text) {
  // The parent's VM is no VM of a forked child's.
  if (TbInForkedChild()) {
    return TbFail("TbInitJava cannot run in a child forked from a process that used the library");
  }
  // A VM that TbFreeJava left running serves no more.
  if (!vm_refusal.empty()) return TbFail(vm_refusal);
  if (jvm != nullptr) return 1;
  if (install_dir == nullptr) {
    return TbFail("TbInitJava needs the installation directory; it was given null");
  }

  TolbryDirHere = install_dir;
  AddDirSuffix(TolbryDirHere);
  RemoveDirSuffix(TolbryDirHere);
  AddDirSuffix(TolbryDirHere);

  // The defaults lie inside the installation directory, also when it is
  // written without a trailing separator.
  std::string base = install_dir;
  AddDirSuffix(base);
  std::string library =
      IsSet(runtime_library) ? std::string(runtime_library) : base + "Java/lib/amd64/libjava.so";
  SetDirName(library);
  std::string home = IsSet(java_home) ? std::string(java_home) : base + "Java";
  std::string java_lib_dir = home;
  AddDirSuffix(java_lib_dir);
  java_lib_dir += "lib";
  SetDirName(home);
  SetDirName(java_lib_dir);

  std::vector<std::string> user_options = ScanOptionText(option_text);
  const TbLibrarySwitches switches = TbReadLibrarySwitches(user_options);
  if (!switches.problem.empty()) return TbFail(switches.problem);
  {
    std::vector<std::string> heap;
    if (IsSet(initial_heap)) heap.push_back(initial_heap);
    if (IsSet(max_heap)) heap.push_back(max_heap);
    heap.insert(heap.end(), user_options.begin(), user_options.end());
    const std::string problem = TbHeapProblem(heap);
    if (!problem.empty()) return TbFail(problem);
  }

  dlerror();
  hJvm = MyLoadLibrary(library.c_str());
  if (hJvm == nullptr) return TbFail(OpenFailure(library, !IsSet(runtime_library), home));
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

  std::vector<std::string> texts;
  texts.reserve(kTbMaxUserOptions + 5);
  texts.push_back(BuildClassPathOption(TolbryDirHere, java_lib_dir));
  std::string home_option = "-Djava.home=" + home;
  SetDirName(home_option);
  texts.push_back(std::move(home_option));
  texts.push_back("-Xrs");
  // An empty heap option is left out like a null one: the VM refuses an
  // empty option text.
  if (IsSet(initial_heap)) texts.push_back(initial_heap);
  if (IsSet(max_heap)) texts.push_back(max_heap);
  for (std::string& option : user_options) texts.push_back(std::move(option));

  std::vector<JavaVMOption> options(texts.size() + 2);
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = &texts[i][0];
    options[i].extraInfo = nullptr;
  }
  // Last, the hooks through which the VM reports that it ends the process.
  char exit_hook[] = "exit";
  char abort_hook[] = "abort";
  options[texts.size()].optionString = exit_hook;
  options[texts.size()].extraInfo = reinterpret_cast<void*>(&OnVmExit);
  options[texts.size() + 1].optionString = abort_hook;
  options[texts.size() + 1].extraInfo = reinterpret_cast<void*>(&OnVmAbort);
  JavaVMInitArgs args;
  args.version = kTbJniVersion;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;

  JNIEnv* env = nullptr;
  // A runtime of the invocation interface (not a stand-in with only
  // JNI_CreateJavaVM) keeps what a failed creation left in the process.
  const bool one_vm_per_process = MyGetLibFunction(hJvm, "JNI_GetCreatedJavaVMs") != nullptr;
  const jint created = CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args);
  if (created < 0) {
    jvm = nullptr;
    CloseRuntimeLibrary();
    const std::string reason = "JNI_CreateJavaVM failed (" + std::to_string(created) + ": " +
                               JniErrorName(created) + ")";
    if (one_vm_per_process) Refuse(reason);
    return TbFail(reason);
  }
  if (!RegisterBridgeNatives(env)) {
    return GiveUp("the library's natives cannot be registered");
  }
  if (!LoadServiceCalls(env)) {
    return GiveUp("the Java VM refuses the library's call helper " +
                  std::string("com.ardenwick.tolbry.ServiceCalls"));
  }
  WarnWhenUnusable(env, home);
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
  return result;
}

extern "C" const char* TbGetVersion() { return TB_VERSION; }

extern "C" void TbFreeJava() {
  TbRunQuietEntry([] { FreeJava(); });
}
