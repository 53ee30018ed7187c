/*
 * Loads a Java class through a class loader of its own, runs its methods, and keeps the loaded
 * instances in a list by name. LoadClass builds the loader over a location and the jars beside it
 * and creates the instance; RunMethod resolves a method, caches it and turns its result into 1 or
 * 0. The list is copy-on-write: readers take no lock, writers swap in a new map and retire the old
 * one with the services it lost. Retired entries are deleted only when no call older than their
 * epoch remains, since deleting a service calls into Java.
 */
#include "bridge/java_env.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bridge/context_loader.h"
#include "bridge/housekeeping.h"
#include "bridge/java_text.h"
#include "bridge/jni_refs.h"
#include "bridge/jvm.h"
#include "bridge/last_error.h"
#include "bridge/thread_context.h"
#include "util/names.h"

// Counts objects from construction to destruction, so a service that is retired but not yet
// deleted still counts.
std::atomic<int> TbJavaEnv::live_{0};

namespace {

// A file: URL for `path` made through java.io.File, so that spaces, "#" and
// "%" in names are encoded as URLs need them. Null (exception cleared) on
// failure.
class FileUrls {
 public:
  // A failed lookup leaves its ID null and its exception pending; LoadClass tests ok() and reports
  // that exception as the reason.
  explicit FileUrls(JNIEnv* env) : env_(env), file_class_(env, env->FindClass("java/io/File")) {
    if (!file_class_) return;
    init_ = env->GetMethodID(file_class_, "<init>", "(Ljava/lang/String;)V");
    to_uri_ = env->GetMethodID(file_class_, "toURI", "()Ljava/net/URI;");
    TbLocalRef<jclass> uri_class(env, env->FindClass("java/net/URI"));
    if (uri_class) to_url_ = env->GetMethodID(uri_class, "toURL", "()Ljava/net/URL;");
  }
  bool ok() const { return init_ != nullptr && to_uri_ != nullptr && to_url_ != nullptr; }

  // REQUIRES: ok(). The caller owns the local reference.
  jobject Make(const std::string& path) {
    TbLocalRef<jstring> text(env_, NewJavaString(env_, path));
    if (!text) return Fail();
    TbLocalRef<jobject> file(env_, env_->NewObject(file_class_, init_, text.get()));
    if (!file) return Fail();
    TbLocalRef<jobject> uri(env_, env_->CallObjectMethod(file, to_uri_));
    if (env_->ExceptionCheck() || !uri) return Fail();
    jobject url = env_->CallObjectMethod(uri, to_url_);
    if (env_->ExceptionCheck()) return Fail();
    return url;
  }

 private:
  // Clears the exception so that the caller can make further JNI calls and give a reason that
  // names the path.
  jobject Fail() {
    TbClearException(env_);
    return nullptr;
  }
  JNIEnv* env_;
  TbLocalRef<jclass> file_class_;
  jmethodID init_ = nullptr;
  jmethodID to_uri_ = nullptr;
  jmethodID to_url_ = nullptr;
};

// The directory that holds a location: before its last backslash, else its
// last slash; "" when it has neither.
std::string LocationDirectory(const std::string& location) {
  // A backslash anywhere wins over a slash: "srv/app/" gives "srv/app", "srv/app.jar" gives "srv",
  // and "a\b/c" gives "a".
  size_t split = location.rfind('\\');
  if (split == std::string::npos) split = location.rfind('/');
  return split == std::string::npos ? std::string() : location.substr(0, split);
}

// Best effort: whatever close() throws is cleared. JNI lookups may not run with an exception
// pending, so callers stash or report theirs first.
void CloseLoader(JNIEnv* env, jobject loader) {
  TbLocalRef<jclass> cls(env, env->GetObjectClass(loader));
  jmethodID close = env->GetMethodID(cls, "close", "()V");
  if (close != nullptr) env->CallVoidMethod(loader, close);
  TbClearException(env);
}

}  // namespace

TbJavaEnv::TbJavaEnv()
    : classLoader(nullptr),
      serviceObject(nullptr),
      methodId(nullptr),
      findClassId(nullptr),
      renderId(nullptr),
      methodIsStatic(false),
      successIsOne(true),
      methodIsBoolean_(false) {
  ++live_;
}

// Without a VM there are no references left to release, so only the memory goes.
TbJavaEnv::~TbJavaEnv() {
  if (jvm != nullptr) UnLoadClass();
  --live_;
}

int TbJavaEnv::Live() { return live_; }

// Setting the name also makes UnLoadClass report what the service left behind; without it the
// object is released silently.
void TbJavaEnv::BecomeService(const std::string& name) {
  serviceName_ = name;
  JNIEnv* env = nullptr;
  if (classLoader != nullptr && MyAttachCurrentThread(&env)) {
    TbLoadServiceDrivers(env, classLoader);
  }
}

// Returns the object to its state before LoadClass, and may be called when nothing is loaded. If
// the thread cannot be attached it changes nothing.
void TbJavaEnv::UnLoadClass() {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return;
  {
    // A render may leave an exception pending for the end of the call; the
    // release must not disturb it.
    TbExceptionStash stash(env);
    // The report needs the loader, so it comes before the loader is closed and its reference
    // deleted.
    if (classLoader != nullptr && !serviceName_.empty()) {
      TbReportServiceLeftovers(env, classLoader,
                               "Service \"" + serviceName_ + "\" (" + className_ + ")");
    }
    if (serviceObject != nullptr) TbDeleteGlobalRef(env, serviceObject);
    if (classLoader != nullptr) {
      CloseLoader(env, classLoader);
      TbDeleteGlobalRef(env, classLoader);
    }
  }
  classLoader = nullptr;
  serviceObject = nullptr;
  // JNI method IDs are valid only while their class is loaded. LoadClass may put another class
  // into this object, so every cached ID and handle must go with the old one.
  for (FixedMethod& fixed : fixed_) {
    fixed.id.store(nullptr, std::memory_order_relaxed);
    fixed.is_static.store(false, std::memory_order_relaxed);
    TbDeleteGlobalRef(env, fixed.handle.exchange(nullptr, std::memory_order_relaxed));
  }
  __atomic_store_n(&renderId, nullptr, __ATOMIC_RELEASE);
  TbDeleteGlobalRef(env, renderHandle_.exchange(nullptr, std::memory_order_relaxed));
  // Clearing the ID is enough to empty this cache, because CachedMethod tests it before it looks
  // at the name and the flags.
  TbLock<TbMutex> lock(cacheLock_);
  methodId = nullptr;
}

namespace {

// Why `class_name` was not found over `location` and `jars` beside it.
std::string ClassNotFoundReason(const std::string& class_name, const std::string& location,
                                size_t jars) {
  // Builds the path that the class has under a directory or inside a jar: "a.b.Foo" becomes
  // "a/b/Foo.class".
  std::string file = class_name;
  for (char& c : file) {
    if (c == '.') c = '/';
  }
  file += ".class";
  const bool is_directory = !location.empty() && location.back() == '/';
  struct stat info;
  // An empty location stands for the current directory, and stat on an empty path would fail, so
  // it is left out here.
  if (!location.empty() && stat(location.c_str(), &info) != 0) {
    return "class " + class_name + " not found: " + (is_directory ? "the directory " : "the archive ") +
           location + " does not exist";
  }
  std::string reason = "class " + class_name + " not found in " +
                       (location.empty() ? std::string("the current directory") : location) +
                       " (looked for " + file + " and in " + std::to_string(jars) +
                       (jars == 1 ? " jar)" : " jars)");
  // Only a directory can be searched on disk for another spelling; entries of an archive are not
  // files there.
  if (is_directory || location.empty()) {
    // Names are case-sensitive: say so when only the case differs.
    std::string found = location + file;
    if (GetNoCaseRealFileName(found) && found != location + file) {
      reason += "; there is " + found + ", and names are case-sensitive";
    }
  }
  return reason;
}

}  // namespace

// Returns 1 with the loader and the instance held by global references, or 0 with the reason
// recorded and no loader kept. The loader searches the location first and then the jars in name
// order, so a class file in the location wins over one in a jar.
int TbJavaEnv::LoadClass(std::string location, std::string className) {
  // Releases an earlier class first; otherwise its loader and instance references would be
  // overwritten and lost.
  UnLoadClass();
  className_ = className;
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  // Every local reference of the load goes with this frame.
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) return TbFailWithException(env, "cannot load " + className + ":");

  std::string directory = LocationDirectory(location);
  std::vector<std::string> jars;
  if (!directory.empty()) {
    std::vector<std::string> names;
    FileList(directory.c_str(), nullptr, &names);
    for (std::string& name : names) {
      if (name.find(".jar") != std::string::npos) jars.push_back(std::move(name));
    }
    // In name order, so that x.jar comes before x.jar.old whatever order the
    // file system lists them in.
    std::sort(jars.begin(), jars.end());
  }
  AddDirSuffix(directory);

  // Failures before the loader exists.
  const std::string making = "cannot make the class loader over " + location + ":";
  // JNI can return null with or without an exception, so both cases get a reason. Use this only
  // before classLoader is set, as it releases nothing.
  auto failed = [&]() {
    return env->ExceptionCheck() ? TbFailWithException(env, making) : TbFail(making + " no memory");
  };
  FileUrls urls(env);
  TbLocalRef<jclass> url_class(env, env->FindClass("java/net/URL"));
  if (!urls.ok() || !url_class) return failed();
  TbLocalRef<jobject> first(env, urls.Make(location));
  if (!first) return TbFail(making + " no URL for " + location);
  TbLocalRef<jclass> loader_class(env, TbServiceLoaderClass(env));
  if (!loader_class) return failed();
  jmethodID loader_init = env->GetMethodID(loader_class, "<init>", "([Ljava/net/URL;)V");
  if (loader_init == nullptr) return failed();
  // Each element starts out as the location's URL. The loop below overwrites from index 1, so with
  // two jars the array has three elements and index 0 stays the location.
  TbLocalRef<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jsize>(jars.size() + 1), url_class, first));
  if (!array) return failed();
  for (size_t i = 0; i < jars.size(); ++i) {
    // The reference is dropped on each pass, so a directory with many jars does not fill the local
    // frame.
    TbLocalRef<jobject> url(env, urls.Make(directory + jars[i]));
    if (!url) return TbFail(making + " no URL for " + directory + jars[i]);
    env->SetObjectArrayElement(array, static_cast<jsize>(i + 1), url);
  }
  TbLocalRef<jobject> loader(env, env->NewObject(loader_class, loader_init, array.get()));
  if (!loader) return failed();
  // The local reference ends with the frame; later calls, also on other threads, need a global
  // one.
  classLoader = TbNewGlobalRef(env, loader);
  if (classLoader == nullptr) return failed();

  // From here on a failure releases the loader again; `reason` is used when
  // no exception is pending, `what` prefixes the pending one.
  auto fail = [&](const std::string& what) {
    // The exception is recorded before CloseLoader, which clears whatever is pending and would
    // lose the cause.
    if (env->ExceptionCheck()) {
      TbFailWithException(env, what);
    } else {
      TbFail(what);
    }
    CloseLoader(env, classLoader);
    TbDeleteGlobalRef(env, classLoader);
    classLoader = nullptr;
    return 0;
  };
  // A standard loadClass asks the parent loaders first and could return a class of the same name
  // from the VM's class path; findClass searches the loader's own URLs. JNI ignores that the
  // method is protected.
  findClassId =
      env->GetMethodID(loader_class, "findClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (findClassId == nullptr) return fail("the class loader has no findClass:");
  TbLocalRef<jstring> name(env, NewJavaString(env, className));
  if (!name) return fail("cannot pass the class name " + className + " to Java:");
  jobject instance = nullptr;
  {
    // Static initialisers and the constructor see the service's loader too.
    TbContextLoaderScope context(env, classLoader);
    TbLocalRef<jclass> cls(
        env, static_cast<jclass>(env->CallObjectMethod(classLoader, findClassId, name.get())));
    if (env->ExceptionCheck() || !cls) {
      // A plain "not found" is replaced by a text saying where the search went. Other errors, such
      // as a failing static initialiser or a missing dependency, keep their exception as the
      // cause.
      if (TbPendingIs(env, "java/lang/ClassNotFoundException")) {
        env->ExceptionClear();
        return fail(ClassNotFoundReason(className, location, jars.size()));
      }
      return fail("class " + className + " cannot be loaded from " + location + ":");
    }
    jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
    if (constructor == nullptr) {
      // Drops the NoSuchMethodError, so that fail() records the text instead of a stack trace.
      env->ExceptionClear();
      return fail("class " + className + " has no constructor without arguments");
    }
    instance = env->NewObject(cls, constructor);
    if (env->ExceptionCheck() || instance == nullptr) {
      if (TbPendingIs(env, "java/lang/InstantiationException")) {
        env->ExceptionClear();
        return fail("class " + className + " is abstract: it cannot be instantiated");
      }
      return fail("the constructor of " + className + " threw");
    }
  }
  // The local instance reference dies with the frame, so the object must be held globally before
  // returning.
  serviceObject = TbNewGlobalRef(env, instance);
  if (serviceObject == nullptr) return fail("no global reference for the instance of " + className);
  return 1;
}

// A cache of one entry, keyed by name and result type: after a boolean "Check" was stored, a
// request for an int "Check" misses. The ID and the static flag are copied under one lock, so they
// belong together.
bool TbJavaEnv::CachedMethod(const std::string& name, bool boolean_result, jmethodID* id,
                             bool* is_static) {
  TbLock<TbMutex> lock(cacheLock_);
  if (methodId == nullptr || methodIsBoolean_ != boolean_result || methodName != name) {
    return false;
  }
  *id = methodId;
  *is_static = methodIsStatic;
  return true;
}

void TbJavaEnv::CacheMethod(const std::string& name, bool boolean_result, jmethodID id,
                            bool is_static) {
  TbLock<TbMutex> lock(cacheLock_);
  methodId = id;
  methodName = name;
  methodIsStatic = is_static;
  methodIsBoolean_ = boolean_result;
}

// Slots exist only for the boolean forms of Init, Command and Exit, which RunMethod can then look
// up without a lock. Other methods get null and go through the one-entry cache.
TbJavaEnv::FixedMethod* TbJavaEnv::FixedSlot(const std::string& name, bool boolean_result) {
  if (!boolean_result) return nullptr;
  if (name == "Command") return &fixed_[1];
  if (name == "Init") return &fixed_[0];
  if (name == "Exit") return &fixed_[2];
  return nullptr;
}

// Takes the method ID from its fixed slot, then from the one-entry cache, and otherwise resolves
// and stores it. Returns 1 when the result means success; a missing method, an exception or
// another result gives 0 with a reason.
int TbJavaEnv::RunMethod(std::string name, bool booleanResult) {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  if (serviceObject == nullptr) return TbFail("no class is loaded to run " + name + " on");
  FixedMethod* fixed = FixedSlot(name, booleanResult);
  // Pairs with the release store of the ID below: a thread that sees the ID also sees the static
  // flag and handle written before it, so relaxed loads suffice for those.
  jmethodID id = fixed != nullptr ? fixed->id.load(std::memory_order_acquire) : nullptr;
  bool is_static = id != nullptr && fixed->is_static.load(std::memory_order_relaxed);
  jobject handle = id != nullptr ? fixed->handle.load(std::memory_order_relaxed) : nullptr;
  if (id == nullptr && !CachedMethod(name, booleanResult, &id, &is_static)) {
    const char* signature = booleanResult ? "()Z" : "()I";
    TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
    // Tries an instance method, then a static one. A failed lookup leaves NoSuchMethodError
    // pending, which must be cleared before the next JNI call.
    auto resolve = [&](const std::string& candidate) {
      is_static = false;
      id = env->GetMethodID(cls, candidate.c_str(), signature);
      if (id != nullptr) return true;
      TbClearException(env);
      id = env->GetStaticMethodID(cls, candidate.c_str(), signature);
      is_static = id != nullptr;
      TbClearException(env);
      return is_static;
    };
    // Keeps the caller's spelling for the error text, since name changes when the other case of
    // "main" is tried.
    const std::string asked = name;
    if (!resolve(name)) {
      if (name == "main") {
        name = "Main";
      } else if (name == "Main") {
        name = "main";
      } else {
        return TbFail(MissingMethodReason(env, cls, asked, booleanResult));
      }
      if (!resolve(name)) return TbFail(MissingMethodReason(env, cls, asked, booleanResult));
    }
    CacheMethod(name, booleanResult, id, is_static);
    if (fixed != nullptr) {
      // One Java call per command from here on, when the helper is there.
      handle = PublishHandle(env, fixed->handle, TbMakeServiceHandle(env, cls, id, is_static));
      fixed->is_static.store(is_static, std::memory_order_relaxed);
      // The ID must be stored last, because readers take a non-null ID as the sign that the whole
      // slot is filled.
      fixed->id.store(id, std::memory_order_release);
    }
  }

  jint value;
  // With a handle, the loader is passed to the helper; without one, the thread's context loader is
  // set here around the JNI call.
  if (handle != nullptr) {
    value = TbCallServiceBoolean(env, handle, serviceObject, classLoader);
  } else {
    TbContextLoaderScope context(env, classLoader);
    if (is_static) {
      TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
      value = booleanResult ? env->CallStaticBooleanMethod(cls, id) : env->CallStaticIntMethod(cls, id);
    } else {
      value = booleanResult ? env->CallBooleanMethod(serviceObject, id)
                            : env->CallIntMethod(serviceObject, id);
    }
  }
  // Must come before the result is looked at: after an exception the returned value means nothing.
  if (env->ExceptionCheck()) return TbFailWithException(env, className_ + "." + name + " threw");
  // With successIsOne, true counts as 1 and succeeds. Without it, 0 succeeds, and a result of 3
  // fails with "returned 3".
  if (successIsOne ? value == 1 : value == 0) return 1;
  return TbFail(className_ + "." + name + " returned " +
                (booleanResult ? std::string(value != 0 ? "true" : "false") : std::to_string(value)));
}

// Installs made if the slot is empty and returns the handle to use. A thread that loses the race
// deletes its own and gets the winner's, which the failed exchange left in expected. When made is
// null the result may be null too, and RunMethod then calls through the method ID.
jobject TbJavaEnv::PublishHandle(JNIEnv* env, std::atomic<jobject>& slot, jobject made) {
  jobject expected = nullptr;
  if (made != nullptr && !slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Another thread was first: its handle is as good.
    TbDeleteGlobalRef(env, made);
    return expected;
  }
  return slot.load(std::memory_order_acquire);
}

// Call it with no exception pending; its own failed lookups are cleared. For a boolean Command
// that the class declares as int, the text ends with "; its Command() returns int".
std::string TbJavaEnv::MissingMethodReason(JNIEnv* env, jclass cls, const std::string& name,
                                           bool boolean_result) const {
  const bool main = name == "main" || name == "Main";
  std::string reason = className_ + " has no method ";
  reason += boolean_result ? "boolean " + name + "()" : main ? "int main() or int Main()"
                                                             : "int " + name + "()";
  // The usual mistakes: a method of the name with the other result, and a
  // classic main for a direct run.
  const char* other = boolean_result ? "()I" : "()Z";
  jmethodID found = env->GetMethodID(cls, name.c_str(), other);
  if (found == nullptr) {
    env->ExceptionClear();
    found = env->GetStaticMethodID(cls, name.c_str(), other);
  }
  env->ExceptionClear();
  if (found != nullptr) {
    reason += std::string("; its ") + name + "() returns " + (boolean_result ? "int" : "boolean");
  } else if (!boolean_result && main) {
    found = env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
    env->ExceptionClear();
    if (found != nullptr) reason += "; its main is void main(String[]), and a direct run needs int main()";
  }
  return reason;
}

// ---------------------------------------------------------------------------

TbJavaEnvList::TbJavaEnvList() : map_(new Map), retired_(new std::list<Retired>) {}

// While a VM is there nothing is deleted: each service's destructor would call into Java through
// UnLoadClass.
TbJavaEnvList::~TbJavaEnvList() {
  if (jvm != nullptr) return;
  for (Retired& retired : *retired_) {
    // A retired map may still name services that newer maps hold too, so only the services listed
    // with it are deleted, not its entries.
    delete retired.map;
    for (TbJavaEnv* service : retired.services) delete service;
  }
  const Map* map = map_.load(std::memory_order_relaxed);
  for (const auto& entry : *map) delete entry.second;
  delete map;
  delete retired_;
}

TbJavaEnv* TbJavaEnvList::GetJavaEnv(std::string name) { return Find(name); }

// Takes no lock. The pointer stays valid only as long as the calling thread's published call holds
// back reclamation; null means an unknown name.
TbJavaEnv* TbJavaEnvList::Find(std::string_view name) const {
  // Read after the calling thread published its call (thread_state.h).
  const Map* map = map_.load(std::memory_order_seq_cst);
  auto found = map->find(name);
  return found == map->end() ? nullptr : found->second;
}

// Requires the list's lock. Takes over next and the removed services; the old map is kept, as
// readers may still be searching it.
void TbJavaEnvList::Replace(const Map* next, std::vector<TbJavaEnv*> removed) {
  const Map* current = map_.load(std::memory_order_relaxed);
  // Done before the new map is published because it can throw, and the old map then stays in
  // place. The epoch of 0 is provisional and is replaced before the lock is released.
  retired_->push_back(Retired{0, current, std::move(removed)});
  map_.store(next, std::memory_order_seq_cst);
  // Taken after the new map is out: a call whose epoch is newer reads it.
  retired_->back().epoch = TbRetireEpoch();
  has_retired_.store(true, std::memory_order_release);
  next_try_ns_.store(0, std::memory_order_relaxed);
}

// Takes ownership of env, even on failure, when it is deleted. A different service under the name
// is retired; registering the same object again changes nothing.
bool TbJavaEnvList::Register(std::string_view name, TbJavaEnv* env) {
  try {
    {
      TbLock<TbObject> lock(*this);
      const Map* current = map_.load(std::memory_order_relaxed);
      auto found = current->find(name);
      if (found != current->end() && found->second == env) return true;
      std::vector<TbJavaEnv*> removed;
      if (found != current->end() && found->second != nullptr) removed.push_back(found->second);
      // The current map is never altered, since readers walk it without a lock; the change is made
      // in a copy.
      auto* next = new Map(*current);
      (*next)[std::string(name)] = env;
      Replace(next, std::move(removed));
    }
    // Runs after the lock is released, because ReclaimRetired takes it again and deleting a
    // service calls into Java.
    ReclaimOutsideCalls();
    return true;
  } catch (...) {
    delete env;
    return false;
  }
}

void TbJavaEnvList::AddJavaEnv(std::string name, TbJavaEnv* env) { Register(name, env); }

// An unknown name is ignored. New lookups miss the service at once, but it is deleted only when
// the older calls are over.
void TbJavaEnvList::RemoveJavaEnv(std::string name) {
  {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    auto found = current->find(name);
    if (found == current->end()) return;
    std::vector<TbJavaEnv*> removed;
    if (found->second != nullptr) removed.push_back(found->second);
    auto* next = new Map(*current);
    next->erase(name);
    Replace(next, std::move(removed));
  }
  ReclaimOutsideCalls();
}

// Empties the list in one swap, so a reader finds either the full map or an empty one.
void TbJavaEnvList::RemoveAll() {
  {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    if (current->empty()) return;
    std::vector<TbJavaEnv*> removed;
    removed.reserve(current->size());
    for (const auto& entry : *current) {
      if (entry.second != nullptr) removed.push_back(entry.second);  // in key order
    }
    Replace(new Map, std::move(removed));
  }
  ReclaimOutsideCalls();
}

size_t TbJavaEnvList::Count() const { return map_.load(std::memory_order_seq_cst)->size(); }

namespace {

// The monotonic clock keeps the retry delay right when the system time is set.
int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// While a call holds up a removal, the ends of other calls try again at
// most this often.
constexpr int64_t kRetryNs = 1000000;

}  // namespace

// A cheap test before the reclaiming work. False can also mean that the retry time has not come:
// after a try at 5000000 ns that left entries, the next is due at 6000000 ns. A due time of 0
// means at once.
bool TbJavaEnvList::HasRetired() const {
  if (!has_retired_.load(std::memory_order_acquire)) return false;
  const int64_t due = next_try_ns_.load(std::memory_order_relaxed);
  return due == 0 || NowNs() >= due;
}

// Inside a call, the thread may itself still be using the service just removed, as when a host
// callback replaces it, so the deletion is left for later.
void TbJavaEnvList::ReclaimOutsideCalls() {
  TbThreadState* state = TbPeekThreadState();
  if (state == nullptr || state->calls == 0) ReclaimRetired(state);
}

// Works in three steps: note the newest retired epoch, scan the threads' calls without the lock,
// then take the lock again and detach what no call can reach.
void TbJavaEnvList::ReclaimRetired(const TbThreadState* self) {
  if (!has_retired_.load(std::memory_order_acquire)) return;
  uint64_t newest;
  {
    TbLock<TbObject> lock(*this);
    if (retired_->empty()) return;
    newest = retired_->back().epoch;
  }
  // Everything retired up to `newest` was out of the map before this scan.
  const uint64_t oldest_call = TbOldestCallEpoch(self);
  std::list<Retired> ready;
  {
    TbLock<TbObject> lock(*this);
    // Epochs 5, 7 and 9 with an oldest call of 8 release the first two, and 9 waits. An entry
    // added after the scan has an epoch above newest and stays, because the scan says nothing
    // about it.
    auto end = retired_->begin();
    while (end != retired_->end() && end->epoch <= newest && end->epoch < oldest_call) ++end;
    // Splicing moves the list nodes without allocating, so this step cannot fail for lack of
    // memory.
    ready.splice(ready.begin(), *retired_, retired_->begin(), end);
    has_retired_.store(!retired_->empty(), std::memory_order_release);
    next_try_ns_.store(retired_->empty() ? 0 : NowNs() + kRetryNs, std::memory_order_relaxed);
  }
  // Deleted without the lock, as the destructors call into Java and may take long; other threads
  // can register and remove meanwhile.
  for (Retired& retired : ready) {
    delete retired.map;
    for (TbJavaEnv* service : retired.services) delete service;
  }
}
