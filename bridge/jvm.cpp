#include "bridge/jvm.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/context_loader.h"
#include "bridge/entry.h"
#include "bridge/housekeeping.h"
#include "bridge/java_env.h"
#include "bridge/jni_refs.h"
#include "bridge/last_error.h"
#include "bridge/messages.h"
#include "bridge/natives.h"
#include "bridge/thread_context.h"
#include "bridge/thread_state.h"
#include "util/names.h"

extern "C" {
JavaVM* jvm = nullptr;
void* hJvm = nullptr;
TbCreateJavaVMFunc CreateJavaVM = nullptr;
}

// The library's global objects, constructed in this order when it is loaded
// and destroyed in the reverse order when it is unloaded.
TbJavaThreadList ThreadList;
TbJavaEnvList EnvList;
TbMutex ProtectAttach;
extern "C" {
std::string TolbryDirHere;
}

namespace {

constexpr const char* kDroppedPrefixes[] = {"-DJAVA.CLASS.PATH=", "-DJAVA.HOME=", "-XMS", "-XMX"};

bool IsSuppliedSetting(const std::string& token) {
  std::string upper = token;
  MakeUpper(upper);
  if (upper == "-XRS") return true;
  for (const char* prefix : kDroppedPrefixes) {
    if (upper.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

constexpr char kKeepAttachedOption[] = "-Dtbjava.keepAttached=";
constexpr char kCheckLeaksOption[] = "-Dtbjava.checkLeaks=";

// Written only by TbInitJava, which overlaps no other entry point.
bool keep_attached = false;

// Reads the library's switch `prefix` ("-Dname=") from `option` into
// *value, as Boolean.parseBoolean would; the last setting counts.
void ReadSwitch(const std::string& option, const char* prefix, bool* value) {
  const size_t length = strlen(prefix);
  if (option.compare(0, length, prefix) != 0) return;
  std::string text = option.substr(length);
  MakeLower(text);
  *value = text == "true";
}

bool IsSet(const char* text) { return text != nullptr && *text != '\0'; }

// Heap settings that the VM answers by ending the process when they are
// wrong: TbInitJava checks them first.
constexpr int64_t kMinHeapBytes = int64_t{8} << 20;

struct HeapOption {
  const char* prefix;
  bool maximum;  // else the initial size
};
constexpr HeapOption kHeapOptions[] = {
    {"-Xmx", true},
    {"-XX:MaxHeapSize=", true},
    {"-Xms", false},
    {"-XX:InitialHeapSize=", false},
};

// The size that `text` gives the heap, in bytes, or -1 when it does not
// parse: digits and an optional unit k, m, g or t in either case.
int64_t HeapBytes(const char* text) {
  int64_t value = 0;
  const char* cursor = text;
  for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (*cursor - '0');
  }
  if (cursor == text) return -1;
  int shift = 0;
  switch (*cursor) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: return -1;
  }
  if (shift != 0 && cursor[1] != '\0') return -1;
  if (value > (INT64_MAX >> shift)) return -1;
  return value << shift;
}

// What is wrong with the heap settings among `options`: one that does not
// parse or is below kMinHeapBytes, or an initial size above the maximum; ""
// when they are sound.
std::string HeapProblem(const std::vector<std::string>& options) {
  int64_t initial = -1, maximum = -1;
  const std::string* initial_option = nullptr;
  const std::string* maximum_option = nullptr;
  for (const std::string& option : options) {
    for (const HeapOption& heap : kHeapOptions) {
      const size_t length = strlen(heap.prefix);
      if (option.compare(0, length, heap.prefix) != 0) continue;
      const int64_t bytes = HeapBytes(option.c_str() + length);
      if (bytes < 0) {
        return "the heap setting \"" + option +
               "\" is no size (digits with an optional unit k, m, g or t)";
      }
      if (bytes < kMinHeapBytes) {
        return "the heap setting \"" + option + "\" is below the 8 MiB that the Java VM needs";
      }
      if (heap.maximum) {
        maximum = bytes;
        maximum_option = &option;
      } else {
        initial = bytes;
        initial_option = &option;
      }
      break;
    }
  }
  if (initial >= 0 && maximum >= 0 && initial > maximum) {
    return "the initial heap \"" + *initial_option + "\" is larger than the maximum \"" +
           *maximum_option + "\"";
  }
  return std::string();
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

void JNICALL OnVmAbort() { TbMessage("*** The Java VM aborts the process ***\n"); }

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

}  // namespace

std::vector<std::string> ScanOptionText(const char* text) {
  std::vector<std::string> options;
  if (!IsSet(text)) return options;
  const char* cursor = text;
  while (*cursor != '\0' && options.size() < kTbMaxUserOptions) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    const char* begin;
    const char* end;
    if (*cursor == '"') {
      begin = ++cursor;
      end = begin;
      while (*end != '\0' && !(*end == '"' && end[-1] != '\\' )) ++end;
      // An unterminated quoted token ends with the text.
      cursor = *end == '\0' ? end : end + 1;
    } else {
      begin = cursor;
      end = strchr(begin, ' ');
      if (end == nullptr) end = begin + strlen(begin);
      cursor = *end == '\0' ? end : end + 1;
    }
    if (end == begin) continue;
    std::string token(begin, end);
    if (!IsSuppliedSetting(token)) options.push_back(std::move(token));
  }
  return options;
}

std::string BuildClassPathOption(const std::string& install_dir, const std::string& java_lib_dir) {
  std::string option = "-Djava.class.path=";
  option += install_dir;
  option += ":" + install_dir + "Bin/tolbry.jar";
  option += ":" + java_lib_dir;
  const std::string bin = install_dir + "Bin";
  option += ":" + bin;
  std::vector<std::string> names;
  FileList(bin.c_str(), nullptr, &names);
  // In name order, whatever order the file system lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.find(".jar") != std::string::npos) option += ":" + bin + "/" + name;
  }
  if (const char* class_path = getenv("CLASSPATH")) {
    option += ":";
    option += class_path;
  }
  SetDirName(option);
  return option;
}

namespace {

int InitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
             const char* java_home, const char* runtime_library, const char* option_text) {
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
  {
    std::vector<std::string> heap;
    if (IsSet(initial_heap)) heap.push_back(initial_heap);
    if (IsSet(max_heap)) heap.push_back(max_heap);
    heap.insert(heap.end(), user_options.begin(), user_options.end());
    const std::string problem = HeapProblem(heap);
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
  bool keep = false;
  bool check_leaks = false;
  for (std::string& option : user_options) {
    ReadSwitch(option, kKeepAttachedOption, &keep);
    ReadSwitch(option, kCheckLeaksOption, &check_leaks);
    texts.push_back(std::move(option));
  }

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
  args.version = JNI_VERSION_1_4;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;

  JNIEnv* env = nullptr;
  const jint created = CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args);
  if (created < 0) {
    jvm = nullptr;
    CloseRuntimeLibrary();
    return TbFail("JNI_CreateJavaVM failed (" + std::to_string(created) + ": " +
                  JniErrorName(created) + ")");
  }
  if (!RegisterBridgeNatives(env) || !LoadContextLoaderIds(env)) {
    TbFail("the Java VM offers no java.lang.Thread to switch context class loaders with");
    jvm->DestroyJavaVM();
    jvm = nullptr;
    CloseRuntimeLibrary();
    return 0;
  }
  WarnWhenUnusable(env, home);
  LoadHousekeeping(env, check_leaks);
  LoadRendererIds(env);
  keep_attached = keep;
  // The creating thread is attached by the library, as a plain thread: its
  // first outermost call detaches it unless threads are kept attached, and
  // its end detaches it when it is still attached.
  if (TbThreadState* state = TbOwnThreadState()) {
    state->owns_attachment = true;
    state->daemon = false;
    state->attachment_vm = TbVmGeneration();
  }
  return 1;
}

}  // namespace

extern "C" int TbInitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
                          const char* java_home, const char* runtime_library,
                          const char* option_text) {
  TbClearReason();
  try {
    return TbEndCall(
        InitJava(install_dir, initial_heap, max_heap, java_home, runtime_library, option_text));
  } catch (...) {
    // Only memory for the texts can run out, all before the VM exists.
    if (jvm == nullptr) CloseRuntimeLibrary();
    return TbFail("TbInitJava failed: no memory");
  }
}

extern "C" const char* TbGetVersion() { return TB_VERSION; }

bool TbKeepsThreadsAttached() { return keep_attached; }

namespace {

void FreeJava() {
  if (jvm == nullptr) return;
  // Called back by the host during a call, it would pull the VM from under
  // that call: it does nothing.
  TbThreadState* self = TbPeekThreadState();
  if (self != nullptr && self->calls > 0) return;
  TbBeginShutdown();
  TbWaitForCalls(self);
  JNIEnv* env = nullptr;
  MyAttachCurrentThread(&env);
  if (env != nullptr && env->ExceptionCheck()) env->ExceptionClear();
  // The VM goes with the services: what they leave behind does not matter.
  FreeHousekeeping(env);
  EnvList.RemoveAll();
  FreeContextLoaderIds(env);
  FreeRendererIds(env);
  MyDetachCurrentThread();
  ThreadList.RemoveAll();
  TbCloseDaemonDetaches();
  jvm->DestroyJavaVM();
  jvm = nullptr;
  CloseRuntimeLibrary();
  TbEndShutdown();
}

}  // namespace

extern "C" void TbFreeJava() {
  try {
    FreeJava();
  } catch (...) {
  }
}
