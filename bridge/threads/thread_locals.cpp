#include "bridge/threads/thread_locals.h"

#include <cxxabi.h>

#include <utility>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "foundation/object.h"

namespace {

// What the drops read of the JDK; the ThreadLocal maps are private to
// java.base, which JNI reaches without access checks. Written by TbInitJava
// and TbFreeJava only, which overlap nothing else.
struct Ids {
  jclass thread = nullptr;  // global references, or null
  jclass loader = nullptr;
  jclass cls = nullptr;
  jmethodID current_thread = nullptr;  // Thread.currentThread
  jmethodID thread_name = nullptr;     // Thread.getName
  jfieldID locals = nullptr;           // Thread.threadLocals
  jfieldID inheritable = nullptr;      // Thread.inheritableThreadLocals
  jfieldID table = nullptr;            // ThreadLocal$ThreadLocalMap.table
  jfieldID value = nullptr;            // ThreadLocal$ThreadLocalMap$Entry.value
  jmethodID key = nullptr;             // Reference.get
  jmethodID clear = nullptr;           // Reference.clear
  jfieldID defining_loader = nullptr;  // Class.classLoader
  jfieldID parent = nullptr;           // ClassLoader.parent
  jmethodID class_name = nullptr;      // Class.getName
};
Ids ids;

// A destroyed loader whose entries threads may still hold.
struct Record {
  jweak loader;       // weak global reference
  std::string label;  // how reports name its owner
  uint64_t generation;  // the TbLoaderGeneration that recorded it
};

// Made on first use and never destroyed: a thread may drop its entries while
// the process ends.
struct Records {
  TbMutex lock;
  std::vector<Record> list;  // guarded by lock, in the order recorded
};
Records& TheRecords() {
  static Records* records = new Records;
  return *records;
}

// How many loaders one chain of parents is followed up.
constexpr int kMaxChain = 64;

// The index in `loaders` of the first one in the chain of `start` (a loader,
// or null) and its parents, or -1. `start` stays the caller's.
int OwnerInChain(JNIEnv* env, jobject start, const std::vector<jobject>& loaders) {
  if (start == nullptr) return -1;
  jobject loader = env->NewLocalRef(start);
  for (int depth = 0; loader != nullptr && depth < kMaxChain; ++depth) {
    for (size_t i = 0; i < loaders.size(); ++i) {
      if (env->IsSameObject(loader, loaders[i])) {
        env->DeleteLocalRef(loader);
        return static_cast<int>(i);
      }
    }
    jobject parent = env->GetObjectField(loader, ids.parent);
    env->DeleteLocalRef(loader);
    loader = parent;
  }
  if (loader != nullptr) env->DeleteLocalRef(loader);
  return -1;
}

// The index in `loaders` of the one that `object` belongs to, or -1: by the
// loader of its class, or, for a loader or a class, by the loader it is or
// that defined it.
int Owner(JNIEnv* env, jobject object, const std::vector<jobject>& loaders) {
  if (object == nullptr) return -1;
  TbLocalRef<jclass> cls(env, env->GetObjectClass(object));
  TbLocalRef<jobject> defining(env, env->GetObjectField(cls, ids.defining_loader));
  int owner = OwnerInChain(env, defining, loaders);
  if (owner < 0 && env->IsInstanceOf(object, ids.loader)) owner = OwnerInChain(env, object, loaders);
  if (owner < 0 && env->IsInstanceOf(object, ids.cls)) {
    TbLocalRef<jobject> named(env, env->GetObjectField(object, ids.defining_loader));
    owner = OwnerInChain(env, named, loaders);
  }
  return owner;
}

// The name of `object`'s class; "none" for null.
std::string ClassName(JNIEnv* env, jobject object) {
  if (object == nullptr) return "none";
  TbLocalRef<jclass> cls(env, env->GetObjectClass(object));
  TbLocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(cls, ids.class_name)));
  if (TbClearException(env) || !name) return "?";
  return HostText(env, name);
}

// The loaders that one thread looks for, and the thread.
struct Drop {
  JNIEnv* env;
  jobject thread;                   // local reference
  std::vector<jobject> loaders;     // local references
  std::vector<std::string> labels;  // of each loader
  std::string thread_name;          // fetched for the first report
};

void Report(Drop& drop, int owner, const std::string& key, const std::string& value) {
  if (drop.thread_name.empty()) {
    TbLocalRef<jstring> name(
        drop.env, static_cast<jstring>(drop.env->CallObjectMethod(drop.thread, ids.thread_name)));
    drop.thread_name = TbClearException(drop.env) || !name ? "?" : HostText(drop.env, name);
  }
  const std::string text = "*** " + drop.labels[static_cast<size_t>(owner)] +
                           " left behind: ThreadLocal entry (key " + key + ", value " + value +
                           ") on thread \"" + drop.thread_name + "\" was removed ***\n";
  TbMessage(text.c_str());
}

// Drops the entries of one ThreadLocal map (a local reference) that belong
// to the loaders. An entry is dropped as the JDK's own map lets go of one
// whose ThreadLocal was collected: its key is cleared and its value let go,
// and the map expunges it on its next use; nothing moves while it is walked.
void DropFromMap(Drop& drop, jobject map) {
  JNIEnv* env = drop.env;
  TbLocalRef<jobjectArray> table(env, static_cast<jobjectArray>(env->GetObjectField(map, ids.table)));
  if (!table) return;
  const jsize size = env->GetArrayLength(table);
  for (jsize i = 0; i < size; ++i) {
    TbLocalFrame frame(env, 16);
    if (!frame.ok()) {
      TbClearException(env);
      return;
    }
    jobject entry = env->GetObjectArrayElement(table, i);
    if (entry == nullptr) continue;
    jobject key = env->CallObjectMethod(entry, ids.key);
    if (TbClearException(env)) return;
    jobject value = env->GetObjectField(entry, ids.value);
    int owner = Owner(env, key, drop.loaders);
    if (owner < 0) owner = Owner(env, value, drop.loaders);
    if (owner < 0) continue;
    const std::string key_class = key == nullptr ? "collected" : ClassName(env, key);
    const std::string value_class = ClassName(env, value);
    env->CallVoidMethod(entry, ids.clear);
    if (TbClearException(env)) return;
    env->SetObjectField(entry, ids.value, nullptr);
    Report(drop, owner, key_class, value_class);
  }
}

void DropDue(JNIEnv* env, TbThreadState* state) {
  const uint64_t since = state->loader_generation;
  const uint64_t now = TbLoaderGeneration.value.load(std::memory_order_acquire);
  // At once: a drop that fails is not tried again on every entry.
  state->loader_generation = now;
  if (ids.thread == nullptr) return;
  TbExceptionStash stash(env);
  Records& records = TheRecords();
  size_t bound;
  {
    TbLock<TbMutex> lock(records.lock);
    bound = records.list.size();
  }
  TbLocalFrame frame(env, static_cast<jint>(bound) + 8);
  if (!frame.ok()) {
    TbClearException(env);
    return;
  }
  Drop drop{env, nullptr, {}, {}, {}};
  drop.loaders.reserve(bound);
  drop.labels.reserve(bound);
  {
    TbLock<TbMutex> lock(records.lock);
    for (const Record& record : records.list) {
      if (record.generation <= since || record.generation > now) continue;
      if (drop.loaders.size() == bound) break;
      jobject loader = env->NewLocalRef(record.loader);
      if (loader == nullptr) continue;  // collected: nothing holds it
      drop.labels.push_back(record.label);
      drop.loaders.push_back(loader);
    }
  }
  if (drop.loaders.empty()) return;
  drop.thread = env->CallStaticObjectMethod(ids.thread, ids.current_thread);
  if (TbClearException(env) || drop.thread == nullptr) return;
  for (jfieldID field : {ids.locals, ids.inheritable}) {
    TbLocalRef<jobject> map(env, env->GetObjectField(drop.thread, field));
    if (map) DropFromMap(drop, map);
  }
}

template <typename T>
T Global(JNIEnv* env, T local) {
  return static_cast<T>(TbNewGlobalRef(env, local));
}

}  // namespace

void TbLoadThreadLocalDrops(JNIEnv* env) {
  ids = Ids();
  TbLocalRef<jclass> thread(env, env->FindClass("java/lang/Thread"));
  TbLocalRef<jclass> map(env, env->FindClass("java/lang/ThreadLocal$ThreadLocalMap"));
  TbLocalRef<jclass> entry(env, env->FindClass("java/lang/ThreadLocal$ThreadLocalMap$Entry"));
  TbLocalRef<jclass> reference(env, env->FindClass("java/lang/ref/Reference"));
  TbLocalRef<jclass> loader(env, env->FindClass("java/lang/ClassLoader"));
  TbLocalRef<jclass> cls(env, env->FindClass("java/lang/Class"));
  if (!thread || !map || !entry || !reference || !loader || !cls) {
    TbClearException(env);
    return;
  }
  Ids found;
  // Each lookup that fails leaves an exception: stop at the first.
  if ((found.current_thread =
           env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;")) == nullptr ||
      (found.thread_name = env->GetMethodID(thread, "getName", "()Ljava/lang/String;")) == nullptr ||
      (found.locals = env->GetFieldID(thread, "threadLocals",
                                      "Ljava/lang/ThreadLocal$ThreadLocalMap;")) == nullptr ||
      (found.inheritable = env->GetFieldID(thread, "inheritableThreadLocals",
                                           "Ljava/lang/ThreadLocal$ThreadLocalMap;")) == nullptr ||
      (found.table = env->GetFieldID(map, "table",
                                     "[Ljava/lang/ThreadLocal$ThreadLocalMap$Entry;")) == nullptr ||
      (found.value = env->GetFieldID(entry, "value", "Ljava/lang/Object;")) == nullptr ||
      (found.key = env->GetMethodID(reference, "get", "()Ljava/lang/Object;")) == nullptr ||
      (found.clear = env->GetMethodID(reference, "clear", "()V")) == nullptr ||
      (found.defining_loader = env->GetFieldID(cls, "classLoader", "Ljava/lang/ClassLoader;")) ==
          nullptr ||
      (found.parent = env->GetFieldID(loader, "parent", "Ljava/lang/ClassLoader;")) == nullptr ||
      (found.class_name = env->GetMethodID(cls, "getName", "()Ljava/lang/String;")) == nullptr) {
    TbClearException(env);
    return;
  }
  found.thread = Global(env, thread.get());
  found.loader = Global(env, loader.get());
  found.cls = Global(env, cls.get());
  if (found.thread == nullptr || found.loader == nullptr || found.cls == nullptr) {
    TbClearException(env);
    TbDeleteGlobalRef(env, found.thread);
    TbDeleteGlobalRef(env, found.loader);
    TbDeleteGlobalRef(env, found.cls);
    return;
  }
  ids = found;
}

void TbFreeThreadLocalDrops(JNIEnv* env) {
  Records& records = TheRecords();
  {
    TbLock<TbMutex> lock(records.lock);
    if (env != nullptr) {
      for (const Record& record : records.list) env->DeleteWeakGlobalRef(record.loader);
    }
    records.list.clear();
  }
  if (env != nullptr) {
    TbDeleteGlobalRef(env, ids.thread);
    TbDeleteGlobalRef(env, ids.loader);
    TbDeleteGlobalRef(env, ids.cls);
  }
  ids = Ids();
}

void TbDropThreadLocalsOf(JNIEnv* env, const std::vector<TbDestroyedLoader>& loaders) {
  if (ids.thread == nullptr || loaders.empty()) return;
  Records& records = TheRecords();
  {
    TbLock<TbMutex> lock(records.lock);
    // A collected loader is held by no entry.
    for (auto it = records.list.begin(); it != records.list.end();) {
      if (env->IsSameObject(it->loader, nullptr)) {
        env->DeleteWeakGlobalRef(it->loader);
        it = records.list.erase(it);
      } else {
        ++it;
      }
    }
    const uint64_t next = TbLoaderGeneration.value.load(std::memory_order_relaxed) + 1;
    records.list.reserve(records.list.size() + loaders.size());
    for (const TbDestroyedLoader& destroyed : loaders) {
      Record record{nullptr, destroyed.label, next};
      record.loader = env->NewWeakGlobalRef(destroyed.loader);
      if (record.loader == nullptr) {
        TbClearException(env);
        continue;
      }
      records.list.push_back(std::move(record));
    }
    TbLoaderGeneration.value.store(next, std::memory_order_release);
  }
  // The destroying thread drops its own at once.
  if (TbThreadState* state = TbThreadStateIfAny()) TbDropThreadLocalsIfDue(env, state);
}

void TbDropDueThreadLocals(JNIEnv* env, TbThreadState* state) {
  try {
    DropDue(env, state);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Without memory for the drop the entries stay.
  }
}
