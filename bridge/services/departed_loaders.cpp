#include "bridge/services/departed_loaders.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "bridge/base/java_text.h"
#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/threads/reasons.h"
#include "foundation/object.h"
#include "foundation/pause.h"

namespace {

using Clock = std::chrono::steady_clock;

// Collections that one wait runs at most, spread over its time limit.
constexpr int kCollections = 5;
// Loaders without native libraries remembered at most.
constexpr size_t kMostRemembered = 256;
// How often a wait looks again.
constexpr long kPollMicroseconds = 10000;
// How the JDK refuses a library that another loader has loaded.
constexpr char kRefusalBegin[] = "Native Library ";
constexpr char kRefusalEnd[] = " already loaded in another classloader";

// One loader let go. Its weak reference goes with it.
struct Departed {
  jweak loader = nullptr;
  std::string label;
  std::string location;
  std::string class_name;
  std::vector<std::string> libraries;  // the native libraries it had loaded
  bool given_up = false;               // a wait ran out on it; guarded by the registry's lock

  Departed() = default;
  Departed(const Departed&) = delete;
  Departed& operator=(const Departed&) = delete;
  ~Departed() {
    if (JNIEnv* env = TbAttachedEnv()) env->DeleteWeakGlobalRef(loader);
  }
  bool Collected(JNIEnv* env) const { return env->IsSameObject(loader, nullptr) == JNI_TRUE; }
  bool Matches(const std::string& other_location, const std::string& other_class) const {
    return location == other_location || class_name == other_class;
  }
};
using DepartedPtr = std::shared_ptr<Departed>;

// Made on first use and never destroyed: nothing in it may run at exit.
struct Registry {
  TbMutex lock;
  std::vector<DepartedPtr> entries;  // guarded by lock
  std::atomic<int> with_libraries{0};
};
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct Lookups {
  jfieldID loader_libraries = nullptr;  // ClassLoader.libraries (NativeLibraries)
  jfieldID library_map = nullptr;       // NativeLibraries.libraries (Map)
  jobject loaded_names = nullptr;       // NativeLibraries.loadedLibraryNames, a global reference
  jclass helper = nullptr;              // NativeLibraryRelease, a global reference
  jmethodID names = nullptr;
  jmethodID still_loaded = nullptr;
  jmethodID holders = nullptr;
  jclass system = nullptr;  // java.lang.System, a global reference
  jmethodID gc = nullptr;
  int timeout_ms = 2000;
  bool usable() const { return helper != nullptr; }
};
Lookups lookups;

// True when a lookup found `what`; else clears the exception of its failure.
template <typename T>
bool Found(JNIEnv* env, T what) {
  if (what != nullptr) return true;
  env->ExceptionClear();
  return false;
}

// The texts of a String[]; empty (exception cleared) on failure.
std::vector<std::string> Texts(JNIEnv* env, jobjectArray array) {
  std::vector<std::string> texts;
  if (TbClearException(env) || array == nullptr) return texts;
  for (jsize i = 0, n = env->GetArrayLength(array); i < n; ++i) {
    TbLocalRef<jstring> text(env, static_cast<jstring>(env->GetObjectArrayElement(array, i)));
    texts.push_back(HostText(env, text));
  }
  return texts;
}

// A String[] of `texts`, a local reference the caller owns; when the VM
// cannot make it, an exception is pending and the array is null or unfilled.
jobjectArray JavaTexts(JNIEnv* env, const std::vector<std::string>& texts) {
  TbLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), string_class, nullptr);
  for (size_t i = 0; array != nullptr && i < texts.size(); ++i) {
    TbLocalRef<jstring> text(env, NewJavaString(env, texts[i]));
    if (!text) return array;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
  }
  return array;
}

// The native libraries that `loader` has loaded, by their paths.
std::vector<std::string> LibrariesOf(JNIEnv* env, jobject loader) {
  if (!lookups.usable()) return {};
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    env->ExceptionClear();
    return {};
  }
  jobject libraries = env->GetObjectField(loader, lookups.loader_libraries);
  jobject map = libraries != nullptr ? env->GetObjectField(libraries, lookups.library_map) : nullptr;
  if (map == nullptr) return {};
  return Texts(env, static_cast<jobjectArray>(
                        env->CallStaticObjectMethod(lookups.helper, lookups.names, map)));
}

// Those of `libraries` that the JDK still counts as loaded.
std::vector<std::string> StillLoaded(JNIEnv* env, const std::vector<std::string>& libraries) {
  TbLocalRef<jobjectArray> names(env, JavaTexts(env, libraries));
  if (TbClearException(env) || !names) return libraries;
  TbLocalRef<jobjectArray> loaded(
      env, static_cast<jobjectArray>(env->CallStaticObjectMethod(
               lookups.helper, lookups.still_loaded, lookups.loaded_names, names.get())));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return libraries;
  }
  return Texts(env, loaded);
}

// The loader is collected and the JDK has unloaded its libraries.
bool Released(JNIEnv* env, const Departed& departed) {
  return departed.Collected(env) && StillLoaded(env, departed.libraries).empty();
}

void Forget(const DepartedPtr& departed) {
  Registry& registry = TheRegistry();
  TbLock<TbMutex> lock(registry.lock);
  auto found = std::find(registry.entries.begin(), registry.entries.end(), departed);
  if (found == registry.entries.end()) return;
  if (!departed->libraries.empty()) registry.with_libraries.fetch_sub(1, std::memory_order_relaxed);
  registry.entries.erase(found);
}

// Forgets the loaders without native libraries that are collected, and
// the oldest of them beyond room for one more of kMostRemembered: they
// serve reports only, and a service that leaks its loader on every
// redeploy would make them many. REQUIRES: the registry's lock is held.
void MakeRoom(JNIEnv* env, std::vector<DepartedPtr>* entries) {
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [env](const DepartedPtr& departed) {
                                  return departed->libraries.empty() && departed->Collected(env);
                                }),
                 entries->end());
  size_t reports_only = static_cast<size_t>(
      std::count_if(entries->begin(), entries->end(),
                    [](const DepartedPtr& departed) { return departed->libraries.empty(); }));
  for (auto it = entries->begin(); reports_only >= kMostRemembered && it != entries->end();) {
    if ((*it)->libraries.empty()) {
      it = entries->erase(it);
      --reports_only;
    } else {
      ++it;
    }
  }
}

// What holds the loader of `departed`, as far as can be told: "; held by
// ...", or what may hold it.
std::string Holders(JNIEnv* env, const Departed& departed) {
  TbLocalRef<jobject> loader(env, env->NewLocalRef(departed.loader));
  std::vector<std::string> holders;
  if (loader) {
    TbLocalRef<jobjectArray> found(env, static_cast<jobjectArray>(env->CallStaticObjectMethod(
                                            lookups.helper, lookups.holders, loader.get())));
    holders = Texts(env, found);
  }
  if (holders.empty()) {
    return "; no thread holds it, so something else does (a static field of a class outside the "
           "service, a ThreadLocal, a cache of the JDK)";
  }
  std::string text = "; it is held by ";
  for (size_t i = 0; i < holders.size(); ++i) text += (i > 0 ? ", " : "") + holders[i];
  return text;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i > 0 ? ", " : "") + texts[i];
  return joined;
}

// Why a load must not go on: `departed` still has its libraries loaded
// after a wait of `waited_ms` with `collections` collections.
std::string StillLoadedReason(JNIEnv* env, const Departed& departed, int collections,
                              long waited_ms) {
  std::vector<std::string> loaded = StillLoaded(env, departed.libraries);
  if (loaded.empty()) loaded = departed.libraries;
  std::string reason = "the native " + std::string(loaded.size() == 1 ? "library " : "libraries ") +
                       Joined(loaded) + " of the class loader of " + departed.label +
                       ", destroyed earlier, " + (loaded.size() == 1 ? "is" : "are") +
                       " still loaded, and the JDK loads " +
                       (loaded.size() == 1 ? "it" : "them") + " for one class loader at a time: ";
  if (departed.Collected(env)) {
    return reason + "the loader was collected, but the JDK had not unloaded " +
           (loaded.size() == 1 ? "it" : "them") + " after " + std::to_string(waited_ms) + " ms";
  }
  return reason + "the loader was not collected after " + std::to_string(collections) +
         " collections in " + std::to_string(waited_ms) + " ms" + Holders(env, departed);
}

}  // namespace

void LoadDepartedLoaders(JNIEnv* env, int timeout_ms) {
  lookups = Lookups();
  lookups.timeout_ms = timeout_ms;
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    env->ExceptionClear();
    return;
  }
  // The JDK's records are private to java.base; JNI reads them. Each
  // lookup runs only when those before it succeeded: none runs with an
  // exception pending.
  Lookups found;
  found.timeout_ms = timeout_ms;
  jclass loader_class, libraries_class, helper, system;
  jfieldID loaded_names;
  if (!(Found(env, loader_class = env->FindClass("java/lang/ClassLoader")) &&
        Found(env, libraries_class = env->FindClass("jdk/internal/loader/NativeLibraries")) &&
        Found(env, helper = env->FindClass("com/ardenwick/tolbry/NativeLibraryRelease")) &&
        Found(env, system = env->FindClass("java/lang/System")) &&
        Found(env, found.loader_libraries = env->GetFieldID(
                       loader_class, "libraries", "Ljdk/internal/loader/NativeLibraries;")) &&
        Found(env, found.library_map =
                       env->GetFieldID(libraries_class, "libraries", "Ljava/util/Map;")) &&
        Found(env, loaded_names = env->GetStaticFieldID(libraries_class, "loadedLibraryNames",
                                                        "Ljava/util/Set;")) &&
        Found(env, found.names = env->GetStaticMethodID(helper, "names",
                                                        "(Ljava/util/Map;)[Ljava/lang/String;")) &&
        Found(env, found.still_loaded = env->GetStaticMethodID(
                       helper, "stillLoaded",
                       "(Ljava/util/Set;[Ljava/lang/String;)[Ljava/lang/String;")) &&
        Found(env, found.holders = env->GetStaticMethodID(
                       helper, "holders", "(Ljava/lang/ClassLoader;)[Ljava/lang/String;")) &&
        Found(env, found.gc = env->GetStaticMethodID(system, "gc", "()V")))) {
    return;
  }
  jobject names = env->GetStaticObjectField(libraries_class, loaded_names);
  if (names == nullptr) return;
  found.loaded_names = TbNewGlobalRef(env, names);
  found.helper = static_cast<jclass>(TbNewGlobalRef(env, helper));
  found.system = static_cast<jclass>(TbNewGlobalRef(env, system));
  if (found.loaded_names == nullptr || found.helper == nullptr || found.system == nullptr) {
    TbDeleteGlobalRef(env, found.loaded_names);
    TbDeleteGlobalRef(env, found.helper);
    TbDeleteGlobalRef(env, found.system);
    env->ExceptionClear();
    return;
  }
  lookups = found;
}

void FreeDepartedLoaders(JNIEnv* env) {
  std::vector<DepartedPtr> entries;
  {
    Registry& registry = TheRegistry();
    TbLock<TbMutex> lock(registry.lock);
    entries.swap(registry.entries);
    registry.with_libraries.store(0, std::memory_order_relaxed);
  }
  entries.clear();
  if (env != nullptr) {
    TbDeleteGlobalRef(env, lookups.loaded_names);
    TbDeleteGlobalRef(env, lookups.helper);
    TbDeleteGlobalRef(env, lookups.system);
  }
  lookups = Lookups();
}

void TbRememberDepartedLoader(JNIEnv* env, jobject loader, const std::string& label,
                              const std::string& location, const std::string& class_name,
                              bool always) {
  try {
    std::vector<std::string> libraries = LibrariesOf(env, loader);
    if (!always && libraries.empty()) return;
    auto departed = std::make_shared<Departed>();
    departed->loader = env->NewWeakGlobalRef(loader);
    if (departed->loader == nullptr) {
      env->ExceptionClear();
      return;
    }
    departed->label = label;
    departed->location = location;
    departed->class_name = class_name;
    departed->libraries = std::move(libraries);
    Registry& registry = TheRegistry();
    TbLock<TbMutex> lock(registry.lock);
    MakeRoom(env, &registry.entries);
    registry.entries.push_back(departed);
    if (!departed->libraries.empty()) registry.with_libraries.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // Without memory the loader is not remembered: a later load may meet
    // the JDK's own refusal.
  }
}

std::string TbAwaitNativeLibraries(JNIEnv* env, const std::string& location,
                                   const std::string& class_name) {
  Registry& registry = TheRegistry();
  if (registry.with_libraries.load(std::memory_order_relaxed) == 0) return std::string();
  const Clock::time_point begin = Clock::now();
  const auto limit = std::chrono::milliseconds(lookups.timeout_ms);
  const auto spacing = limit / kCollections;
  int collections = 0;
  Clock::time_point last_collection;
  std::vector<DepartedPtr> waited;
  for (;;) {
    // What this load waits for: loaders with libraries that no wait gave up
    // on, and those of its own location or class.
    std::vector<DepartedPtr> candidates;
    {
      TbLock<TbMutex> lock(registry.lock);
      for (const DepartedPtr& departed : registry.entries) {
        if (!departed->libraries.empty() &&
            (!departed->given_up || departed->Matches(location, class_name))) {
          candidates.push_back(departed);
        }
      }
    }
    waited.clear();
    bool alive = false;
    for (const DepartedPtr& departed : candidates) {
      if (Released(env, *departed)) {
        Forget(departed);
      } else {
        waited.push_back(departed);
        alive = alive || !departed->Collected(env);
      }
    }
    const Clock::time_point now = Clock::now();
    if (waited.empty() || now - begin >= limit) break;
    if (alive && collections < kCollections &&
        (collections == 0 || now - last_collection >= spacing)) {
      env->CallStaticVoidMethod(lookups.system, lookups.gc);
      TbClearException(env);
      ++collections;
      last_collection = now;
    }
    TbPause(kPollMicroseconds);
  }
  if (waited.empty()) return std::string();
  {
    TbLock<TbMutex> lock(registry.lock);
    for (const DepartedPtr& departed : waited) departed->given_up = true;
  }
  const long waited_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
  for (const DepartedPtr& departed : waited) {
    if (departed->Matches(location, class_name)) {
      return StillLoadedReason(env, *departed, collections, waited_ms);
    }
  }
  return std::string();
}

void TbExplainNativeLibraryRefusal(JNIEnv* env) {
  Registry& registry = TheRegistry();
  if (registry.with_libraries.load(std::memory_order_relaxed) == 0) return;
  const std::string reason = TbGetLastError();
  const size_t end = reason.find(kRefusalEnd);
  if (end == std::string::npos) return;
  const size_t begin = reason.rfind(kRefusalBegin, end);
  if (begin == std::string::npos) return;
  const std::string library = reason.substr(begin + sizeof(kRefusalBegin) - 1,
                                            end - begin - (sizeof(kRefusalBegin) - 1));
  DepartedPtr holder;
  {
    TbLock<TbMutex> lock(registry.lock);
    for (const DepartedPtr& departed : registry.entries) {
      const auto& libraries = departed->libraries;
      if (std::find(libraries.begin(), libraries.end(), library) != libraries.end()) holder = departed;
    }
  }
  if (holder == nullptr) return;
  // The first line names what failed ("X.Init threw ..."); the trace after
  // it shows where the library was asked for.
  const size_t line_end = reason.find('\n');
  const std::string first = reason.substr(0, line_end);
  const size_t threw = first.find(" threw ");
  std::string explained = (threw != std::string::npos ? first.substr(0, threw) : first) +
                          " failed: the native library " + library +
                          " is still loaded for the class loader of " + holder->label +
                          ", destroyed earlier, and the JDK loads it for one class loader at a "
                          "time: the loader ";
  explained += holder->Collected(env) ? "was collected, but the JDK had not unloaded the library yet"
                                      : "has not been collected" + Holders(env, *holder);
  if (line_end != std::string::npos) explained += reason.substr(line_end);
  TbClearReason();
  TbFail(explained);
}

bool TbLiveDepartedLoaders(JNIEnv* env, jobjectArray* loaders, jobjectArray* labels) {
  *loaders = nullptr;
  *labels = nullptr;
  std::vector<DepartedPtr> entries;
  {
    Registry& registry = TheRegistry();
    TbLock<TbMutex> lock(registry.lock);
    entries = registry.entries;
  }
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [env](const DepartedPtr& departed) { return departed->Collected(env); }),
                entries.end());
  std::vector<std::string> texts;
  for (const DepartedPtr& departed : entries) texts.push_back(departed->label);
  TbLocalRef<jobjectArray> label_array(env, JavaTexts(env, texts));
  if (TbClearException(env) || !label_array) return false;
  TbLocalRef<jclass> loader_class(env, env->FindClass("java/lang/ClassLoader"));
  TbLocalRef<jobjectArray> loader_array(
      env, loader_class ? env->NewObjectArray(static_cast<jsize>(entries.size()), loader_class, nullptr)
                        : nullptr);
  if (TbClearException(env) || !loader_array) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A loader collected meanwhile leaves its element null.
    TbLocalRef<jobject> loader(env, env->NewLocalRef(entries[i]->loader));
    env->SetObjectArrayElement(loader_array, static_cast<jsize>(i), loader);
  }
  *loaders = loader_array.release();
  *labels = label_array.release();
  return true;
}
