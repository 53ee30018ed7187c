#include "bridge/jvm.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/context_loader.h"
#include "bridge/java_env.h"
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

// Written only by TbInitJava, which overlaps no other entry point.
bool keep_attached = false;

bool SetsKeepAttached(const std::string& option) {
  if (option.compare(0, sizeof(kKeepAttachedOption) - 1, kKeepAttachedOption) != 0) return false;
  std::string value = option.substr(sizeof(kKeepAttachedOption) - 1);
  MakeLower(value);
  return value == "true";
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

// Checks the heap settings among `options`; false when one does not parse,
// is below kMinHeapBytes, or the initial size exceeds the maximum.
bool HeapSettingsAreSound(const std::vector<std::string>& options) {
  int64_t initial = -1, maximum = -1;
  for (const std::string& option : options) {
    for (const HeapOption& heap : kHeapOptions) {
      const size_t length = strlen(heap.prefix);
      if (option.compare(0, length, heap.prefix) != 0) continue;
      const int64_t bytes = HeapBytes(option.c_str() + length);
      if (bytes < kMinHeapBytes) return false;
      (heap.maximum ? maximum : initial) = bytes;
      break;
    }
  }
  return initial < 0 || maximum < 0 || initial <= maximum;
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
  if (install_dir == nullptr) return 0;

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
    if (!HeapSettingsAreSound(heap)) return 0;
  }

  hJvm = MyLoadLibrary(library.c_str());
  if (hJvm == nullptr) return 0;
  CreateJavaVM =
      reinterpret_cast<TbCreateJavaVMFunc>(MyGetLibFunction(hJvm, "JNI_CreateJavaVM"));
  if (CreateJavaVM == nullptr) {
    CloseRuntimeLibrary();
    return 0;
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
  for (std::string& option : user_options) {
    // The last setting counts, as for the VM's own properties.
    if (option.compare(0, sizeof(kKeepAttachedOption) - 1, kKeepAttachedOption) == 0) {
      keep = SetsKeepAttached(option);
    }
    texts.push_back(std::move(option));
  }

  std::vector<JavaVMOption> options(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = &texts[i][0];
    options[i].extraInfo = nullptr;
  }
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
    return 0;
  }
  if (!RegisterBridgeNatives(env) || !LoadContextLoaderIds(env)) {
    jvm->DestroyJavaVM();
    jvm = nullptr;
    CloseRuntimeLibrary();
    return 0;
  }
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
  try {
    return InitJava(install_dir, initial_heap, max_heap, java_home, runtime_library, option_text);
  } catch (...) {
    // Only memory for the texts can run out, all before the VM exists.
    if (jvm == nullptr) CloseRuntimeLibrary();
    return 0;
  }
}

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
  EnvList.RemoveAll();
  FreeContextLoaderIds(env);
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
