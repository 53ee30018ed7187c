/*
 * Loads a service class through a class loader of its own, over a location and the jars in its
 * directory, makes one instance and runs its methods by name. Load builds the URLs, the loader,
 * the class and the instance in that order, and a failure after the loader exists releases it
 * again. Run gets its method from Method, which resolves a name once and caches the result, then
 * calls it by the shortest route that entry has. UnLoadClass undoes a load; the destructor and
 * every new Load go through it. A load or run gives 1, or 0 with a recorded reason.
 */
#include "bridge/services/java_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "bridge/base/java_text.h"
#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/departed_loaders.h"
#include "bridge/services/housekeeping.h"
#include "bridge/services/jdk_preparation.h"
#include "bridge/services/service_calls.h"
#include "bridge/services/service_contract.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/reasons.h"
#include "util/names.h"

// Objects constructed and not yet destroyed, whether or not they have a class loaded.
std::atomic<int> TbJavaEnv::live_{0};

namespace {

// A file: URL for `path` made through java.io.File, so that spaces, "#" and
// "%" in names are encoded as URLs need them. Null (exception cleared) on
// failure.
class FileUrls {
 public:
  // A failed lookup leaves its id null, which ok() reports, and its exception pending, so that
  // Load can quote it.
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
    // File.toURI ends the URI of an existing directory with a slash, and URLClassLoader takes only
    // such URLs for directories; the others it opens as jars.
    TbLocalRef<jobject> uri(env_, env_->CallObjectMethod(file, to_uri_));
    if (env_->ExceptionCheck() || !uri) return Fail();
    jobject url = env_->CallObjectMethod(uri, to_url_);
    if (env_->ExceptionCheck()) return Fail();
    return url;
  }

 private:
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
  // "/srv/app/x.jar" gives "/srv/app", and "/srv/app/classes/" gives "/srv/app/classes": Load thus
  // takes the jars beside an archive, but those inside a directory.
  size_t split = location.rfind('\\');
  if (split == std::string::npos) split = location.rfind('/');
  return split == std::string::npos ? std::string() : location.substr(0, split);
}

}  // namespace

// Nothing is loaded yet. With successIsOne set, a run succeeds on 1 or true; cleared, on 0 or
// false.
TbJavaEnv::TbJavaEnv()
    : classLoader(nullptr),
      serviceObject(nullptr),
      methodId(nullptr),
      findClassId(nullptr),
      renderId(nullptr),
      methodIsStatic(false),
      successIsOne(true) {
  ++live_;
}

TbJavaEnv::~TbJavaEnv() {
  // Without a VM there are no Java references to release, so only the counts below are put right.
  if (jvm != nullptr) UnLoadClass();
  if (counted_) TbCountInstance(record_, className_, -1);
  --live_;
}

int TbJavaEnv::Live() { return live_; }

// The name must be set for UnLoadClass to report leftovers, and ServiceLabel is built from it.
// counted_ keeps a repeated call from counting the instance twice, and tells the destructor
// whether there is a count to take back.
void TbJavaEnv::BecomeService(const std::string& name) {
  serviceName_ = name;
  if (record_ != nullptr && !counted_) {
    TbCountInstance(record_, className_, 1);
    counted_ = true;
  }
  JNIEnv* env = nullptr;
  if (classLoader != nullptr && MyAttachCurrentThread(&env)) {
    TbAdmitService(env, classLoader, name);
  }
}

// The name mail with the class a.Mail gives: Service "mail" (a.Mail). An object that never became
// a service has an empty label.
std::string TbJavaEnv::ServiceLabel() const {
  if (serviceName_.empty()) return std::string();
  return "Service \"" + serviceName_ + "\" (" + className_ + ")";
}

// May be called when nothing is loaded, as the first Load does. If the thread cannot be attached,
// it returns with all members as they were.
void TbJavaEnv::UnLoadClass() {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return;
  {
    // A render may leave an exception pending for the end of the call; the
    // release must not disturb it.
    TbExceptionStash stash(env);
    // The report needs a loader that is still open, so it comes before ReleaseLoader. A class that
    // was loaded but never named by BecomeService is released without one.
    if (classLoader != nullptr && !serviceName_.empty() && !reported_) {
      try {
        TbReportServiceLeftovers(env, classLoader, ServiceLabel());
      } catch (...) {
        // Without memory for the report the service still goes.
        TbClearException(env);
      }
    }
    if (serviceObject != nullptr) TbDeleteGlobalRef(env, serviceObject);
    if (classLoader != nullptr) ReleaseLoader(env);
  }
  classLoader = nullptr;
  serviceObject = nullptr;
  reported_ = false;
  // Both point to entries of methods_, so they are reset before the cache is cleared.
  command_.store(nullptr, std::memory_order_relaxed);
  render_.store(nullptr, std::memory_order_relaxed);
  methods_.Clear(env);
  __atomic_store_n(&renderId, nullptr, __ATOMIC_RELEASE);
  // record_lock_ guards the description of the last resolved method, which Method writes under the
  // same lock.
  TbLock<TbMutex> lock(record_lock_);
  methodId = nullptr;
}

// REQUIRES: classLoader is not null. The loader is remembered while its reference is still valid,
// then closed, and only then is the reference deleted. Load asks about departed loaders before it
// makes a new one.
void TbJavaEnv::ReleaseLoader(JNIEnv* env) {
  const bool service = !serviceName_.empty();
  try {
    TbRememberDepartedLoader(env, classLoader,
                             service ? ServiceLabel() : "class " + className_ + " from " + location_,
                             location_, className_, service);
  } catch (const std::bad_alloc&) {
    // Without memory for its label the loader goes unremembered: a later
    // load may meet the JDK's own refusal of its native libraries.
  }
  TbCloseLoader(env, classLoader);
  TbDeleteGlobalRef(env, classLoader);
  classLoader = nullptr;
}

namespace {

// Why `class_name` was not found over `location` and `jars` beside it.
std::string ClassNotFoundReason(const std::string& class_name, const std::string& location,
                                size_t jars) {
  std::string file = class_name;
  // a.b.Mail becomes a/b/Mail and then a/b/Mail.class, the path under which a loader looks for it
  // in a directory or jar.
  for (char& c : file) {
    if (c == '.') c = '/';
  }
  file += ".class";
  // A trailing slash marks a directory here, as it does in the URLs of a URLClassLoader.
  const bool is_directory = !location.empty() && location.back() == '/';
  struct stat info;
  if (!location.empty() && stat(location.c_str(), &info) != 0) {
    return "class " + class_name + " not found: " + (is_directory ? "the directory " : "the archive ") +
           location + " does not exist";
  }
  std::string reason = "class " + class_name + " not found in " +
                       (location.empty() ? std::string("the current directory") : location) +
                       " (looked for " + file + " and in " + std::to_string(jars) +
                       (jars == 1 ? " jar)" : " jars)");
  if (is_directory || location.empty()) {
    // Names are case-sensitive: say so when only the case differs.
    std::string found = location + file;
    // The call may rewrite `found` to the name as the disk has it. If it comes back unchanged, the
    // file is there under the very name asked for, and case does not explain the failure.
    if (GetNoCaseRealFileName(found) && found != location + file) {
      reason += "; there is " + found + ", and names are case-sensitive";
    }
  }
  return reason;
}

}  // namespace

namespace {
// Written only while no other entry point runs (TbInitJava, TbFreeJava),
// after the VM's threads exist: never destroyed, so that a VM thread that
// ends the process does not race with its destructor.
std::string& java_home_problem = *new std::string();
}  // namespace

void TbSetJavaHomeProblem(const std::string& problem) { java_home_problem = problem; }

// Wraps Load so that its many failure returns all get the Java home problem added in one place.
int TbJavaEnv::LoadClass(std::string location, std::string className) {
  const int loaded = Load(std::move(location), std::move(className));
  if (!loaded) TbAddToReason(java_home_problem);
  return loaded;
}

// The old class goes first, so a failed load leaves the object empty and not with the previous
// service.
int TbJavaEnv::Load(std::string location, std::string className) {
  UnLoadClass();
  className_ = className;
  location_ = location;
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  // The JDK would refuse the native libraries that a loader of this code
  // destroyed before still has loaded.
  const std::string held = TbAwaitNativeLibraries(env, location, className);
  if (!held.empty()) return TbFail("cannot load " + className + " from " + location + ": " + held);
  // Every local reference of the load goes with this frame.
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) return TbFailWithException(env, "cannot load " + className + ":");

  std::string directory = LocationDirectory(location);
  std::vector<std::string> jars;
  if (!directory.empty()) {
    std::vector<std::string> names;
    FileList(directory.c_str(), nullptr, &names);
    for (std::string& name : names) {
      // The test is for ".jar" anywhere in the name, not only at its end, so x.jar.old goes on the
      // loader's path as well.
      if (name.find(".jar") != std::string::npos) jars.push_back(std::move(name));
    }
    // In name order, so that x.jar comes before x.jar.old whatever order the
    // file system lists them in.
    std::sort(jars.begin(), jars.end());
  }
  // The separator that LocationDirectory cut off is needed again where the jar names are appended
  // below.
  AddDirSuffix(directory);

  // Failures before the loader exists.
  const std::string making = "cannot make the class loader over " + location + ":";
  // A null without a pending exception, as NewGlobalRef gives when memory runs out, is reported as
  // lack of memory.
  auto failed = [&]() {
    return env->ExceptionCheck() ? TbFailWithException(env, making) : TbFail(making + " no memory");
  };
  FileUrls urls(env);
  TbLocalRef<jclass> url_class(env, env->FindClass("java/net/URL"));
  if (!urls.ok() || !url_class) return failed();
  TbLocalRef<jobject> first(env, urls.Make(location));
  // Make has already cleared the exception, so the reason names the path itself.
  if (!first) return TbFail(making + " no URL for " + location);
  TbLocalRef<jclass> loader_class(env, TbServiceLoaderClass(env));
  if (!loader_class) return failed();
  jmethodID loader_init = env->GetMethodID(loader_class, "<init>", "([Ljava/net/URL;)V");
  if (loader_init == nullptr) return failed();
  // Every slot starts out as the URL of `location`, and the loop overwrites all but slot 0. With
  // two jars the array has three slots: the location, then the jars in name order. URLClassLoader
  // searches in this order, so a class in the location wins over one of the same name in a jar.
  TbLocalRef<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jsize>(jars.size() + 1), url_class, first));
  if (!array) return failed();
  for (size_t i = 0; i < jars.size(); ++i) {
    TbLocalRef<jobject> url(env, urls.Make(directory + jars[i]));
    if (!url) return TbFail(making + " no URL for " + directory + jars[i]);
    env->SetObjectArrayElement(array, static_cast<jsize>(i + 1), url);
  }
  TbLocalRef<jobject> loader(env, env->NewObject(loader_class, loader_init, array.get()));
  if (!loader) return failed();
  // The loader must outlive the local frame, hence the global reference. From here on a failure
  // must end in ReleaseLoader, which the lambda `fail` sees to.
  classLoader = TbNewGlobalRef(env, loader);
  if (classLoader == nullptr) return failed();
  TbLabelLoader(env, classLoader, record_);

  // From here on a failure releases the loader again; `reason` is used when
  // no exception is pending, `what` prefixes the pending one.
  auto fail = [&](const std::string& what, TbCause cause = TbCause::kOther) {
    if (env->ExceptionCheck()) {
      TbFailWithException(env, cause, what);
      TbExplainNativeLibraryRefusal(env);
    } else {
      TbFail(cause, what);
    }
    // Closing the loader calls into Java, which JNI does not allow with an exception pending, so
    // the reason is taken from the exception first.
    ReleaseLoader(env);
    return 0;
  };
  // findClass, unlike loadClass, does not ask the parent first: the service's class comes from its
  // own location even if the VM's class path has one of the same name. JNI can call it although it
  // is protected.
  findClassId =
      env->GetMethodID(loader_class, "findClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (findClassId == nullptr) return fail("the class loader has no findClass:");
  TbLocalRef<jstring> name(env, NewJavaString(env, className));
  if (!name) return fail("cannot pass the class name " + className + " to Java:");
  // Declared outside the scope below because it is used after it; the local frame owns the
  // reference.
  jobject instance = nullptr;
  {
    // Static initialisers and the constructor see the service's loader too.
    TbContextLoaderScope context(env, classLoader);
    TbLocalRef<jclass> cls(
        env, static_cast<jclass>(env->CallObjectMethod(classLoader, findClassId, name.get())));
    if (env->ExceptionCheck() || !cls) {
      // Java's message would only repeat the class name, so this case gets a reason that tells
      // where the search went. Other errors, such as a class file that cannot be linked, keep
      // their Java text.
      if (TbPendingIs(env, "java/lang/ClassNotFoundException")) {
        env->ExceptionClear();
        return fail(ClassNotFoundReason(className, location, jars.size()), TbCause::kNotFound);
      }
      return fail("class " + className + " cannot be loaded from " + location + ":",
                  TbCause::kNotFound);
    }
    // The lookup initialises the class: its static initialisers run here,
    // the first code of the service's.
    TbAwaitJdkPreparation();
    jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
    if (constructor == nullptr) {
      // One lookup can fail in two ways, as it also runs the static initialisers: the type of the
      // exception tells a missing constructor from an initialiser that threw.
      if (TbPendingIs(env, "java/lang/NoSuchMethodError")) {
        env->ExceptionClear();
        return fail("class " + className + " has no constructor without arguments",
                    TbCause::kMethodMissing);
      }
      if (TbPendingIs(env, "java/lang/ExceptionInInitializerError")) {
        return fail("the static initialiser of " + className + " threw");
      }
      return fail("class " + className + " cannot be initialised:");
    }
    instance = env->NewObject(cls, constructor);
    if (env->ExceptionCheck() || instance == nullptr) {
      // An abstract class can have a constructor, so the lookup above succeeds and only NewObject
      // finds out.
      if (TbPendingIs(env, "java/lang/InstantiationException")) {
        env->ExceptionClear();
        return fail("class " + className + " is abstract: it cannot be instantiated");
      }
      return fail("the constructor of " + className + " threw", TbCause::kThrew);
    }
  }
  serviceObject = TbNewGlobalRef(env, instance);
  if (serviceObject == nullptr) return fail("no global reference for the instance of " + className);
  return 1;
}

// REQUIRES: serviceObject is set. Gives the cached entry for this name and kind, or resolves and
// caches it. On null, a missing Render has left its Java exception pending, while the other kinds
// have recorded a reason and left no exception.
const TbMethodCache::Entry* TbJavaEnv::Method(JNIEnv* env, std::string_view name,
                                              TbMethodKind kind) {
  if (const TbMethodCache::Entry* known = methods_.Find(name, kind)) return known;
  auto entry = std::make_unique<TbMethodCache::Entry>();
  entry->asked.assign(name.data(), name.size());
  entry->kind = kind;
  entry->is_static = false;
  entry->handle = nullptr;
  entry->next = nullptr;
  TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
  if (kind == TbMethodKind::kRender) {
    // An absent Render leaves its exception pending for the end of the render.
    entry->id = env->GetMethodID(cls, "Render", "(Lcom/ardenwick/tolbry/tbrend;)Z");
    if (entry->id == nullptr) return nullptr;
    entry->resolved = "Render";
    entry->direct = TbMakeDirectCall(env, classLoader, serviceObject, cls, entry->id, "Render",
                                     false, true);
    // The method handle is the fallback, made only when there is no class for a direct call.
    if (entry->direct.cls == nullptr) entry->handle = TbMakeRenderHandle(env, cls, entry->id);
    // The entry is handed over here, so from now on only the pointer that Add returns may be used.
    const TbMethodCache::Entry* published = methods_.Add(env, std::move(entry));
    // renderId is stored before render_, so a thread that sees the new render_ with acquire order
    // sees this id too.
    __atomic_store_n(&renderId, published->id, __ATOMIC_RELEASE);
    render_.store(published, std::memory_order_release);
    return published;
  }
  const bool boolean_result = kind == TbMethodKind::kBoolean;
  const char* signature = boolean_result ? "()Z" : "()I";
  // Tries an instance method first, then a static one. A failed lookup leaves a NoSuchMethodError,
  // which must be cleared before the next JNI lookup.
  auto resolve = [&](const std::string& candidate) {
    entry->is_static = false;
    entry->id = env->GetMethodID(cls, candidate.c_str(), signature);
    if (entry->id != nullptr) return true;
    TbClearException(env);
    entry->id = env->GetStaticMethodID(cls, candidate.c_str(), signature);
    entry->is_static = entry->id != nullptr;
    TbClearException(env);
    return entry->is_static;
  };
  entry->resolved = entry->asked;
  if (!resolve(entry->resolved)) {
    // Only main and Main stand in for each other; any other name must match in case. If main is
    // asked for and the class has only Main, the entry keeps "main" as asked and "Main" as
    // resolved.
    if (entry->resolved == "main") {
      entry->resolved = "Main";
    } else if (entry->resolved == "Main") {
      entry->resolved = "main";
    } else {
      TbFail(TbCause::kMethodMissing, MissingMethodReason(env, cls, entry->asked, boolean_result));
      return nullptr;
    }
    if (!resolve(entry->resolved)) {
      TbFail(TbCause::kMethodMissing, MissingMethodReason(env, cls, entry->asked, boolean_result));
      return nullptr;
    }
  }
  // One Java call per command from here on: through a class of its own that
  // calls the method directly, else through a method handle.
  if (boolean_result) {
    // Methods that return int get neither a direct class nor a handle, so Run calls them through
    // plain JNI.
    entry->direct = TbMakeDirectCall(env, classLoader, serviceObject, cls, entry->id,
                                     entry->resolved.c_str(), entry->is_static, false);
    if (entry->direct.cls == nullptr) {
      entry->handle = TbMakeServiceHandle(env, cls, entry->id, entry->is_static);
    }
  }
  const TbMethodCache::Entry* published = methods_.Add(env, std::move(entry));
  // command_ is a shortcut to the entry for Command, set only when the entry can be called
  // directly.
  if (boolean_result && published->asked == "Command" && published->direct.cls != nullptr) {
    command_.store(published, std::memory_order_release);
  }
  // The three fields change together under the lock, so they describe one method. They name the
  // one resolved last, not the one run last, since a cache hit returns before this point.
  TbLock<TbMutex> lock(record_lock_);
  methodId = published->id;
  methodName = published->resolved;
  methodIsStatic = published->is_static;
  return published;
}

int TbJavaEnv::RunMethod(std::string name, bool booleanResult) { return Run(name, booleanResult); }

int TbJavaEnv::Run(std::string_view name, bool boolean_result) {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  return Run(env, name, boolean_result);
}

// REQUIRES: the thread of `env` is attached. The first call of a name pays for its lookup in
// Method; later ones find the entry in the cache.
int TbJavaEnv::Run(JNIEnv* env, std::string_view name, bool boolean_result) {
  if (serviceObject == nullptr) {
    return TbFail("no class is loaded to run " + std::string(name) + " on");
  }
  const TbMethodCache::Entry* method =
      Method(env, name, boolean_result ? TbMethodKind::kBoolean : TbMethodKind::kInt);
  if (method == nullptr) return 0;
  jint value;
  if (method->direct.cls != nullptr) {
    value = TbCallDirect(env, method->direct);
  } else if (method->handle != nullptr) {
    value = TbCallServiceBoolean(env, method->handle, serviceObject, classLoader);
  } else {
    // Only this route sets the context class loader here: the handle call is passed the loader,
    // and the direct call was given it when it was made.
    TbContextLoaderScope context(env, classLoader);
    if (method->is_static) {
      TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
      value = boolean_result ? env->CallStaticBooleanMethod(cls, method->id)
                             : env->CallStaticIntMethod(cls, method->id);
    } else {
      // A Java boolean widens to 1 for true and 0 for false, so one test below serves both result
      // types.
      value = boolean_result ? env->CallBooleanMethod(serviceObject, method->id)
                             : env->CallIntMethod(serviceObject, method->id);
    }
  }
  // Checked before the value, which means nothing after a call that threw.
  if (env->ExceptionCheck()) return Failed(env, *method, value, boolean_result);
  // With successIsOne set, an int method that returns 2 fails just as one that returns 0 does, and
  // the reason quotes the number.
  if (successIsOne ? value == 1 : value == 0) return 1;
  return Failed(env, *method, value, boolean_result);
}

int TbJavaEnv::Failed(JNIEnv* env, const TbMethodCache::Entry& method, jint value,
                      bool boolean_result) {
  if (env->ExceptionCheck()) {
    TbFailWithException(env, TbCause::kThrew, className_ + "." + method.resolved + " threw");
    TbExplainNativeLibraryRefusal(env);
    return 0;
  }
  return TbFail(TbCause::kReturnedFalse, className_ + "." + method.resolved + " returned " +
                (boolean_result ? std::string(value != 0 ? "true" : "false")
                                : std::to_string(value)));
}

// Lists the class's methods to name near misses; that cost falls only on a lookup that has already
// failed.
std::string TbJavaEnv::MissingMethodReason(JNIEnv* env, jclass cls, const std::string& name,
                                           bool boolean_result) const {
  const TbWantedMethod wanted = TbWantedRun(name, boolean_result);
  std::vector<TbJavaMethod> methods;
  TbListMethods(env, cls, &methods);
  return TbMissingMethodReason(className_, wanted, TbNearMisses(wanted, methods));
}

// Problems that prevent the check go into `broken` of the result and not into the recorded reason,
// so the caller has to look there.
TbContract TbJavaEnv::Contract() {
  JNIEnv* env = nullptr;
  TbContract contract;
  if (!MyAttachCurrentThread(&env)) {
    contract.broken = TbNoEnvironmentReason();
  } else if (serviceObject == nullptr) {
    contract.broken = "no class is loaded to check";
  } else {
    TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
    contract = TbCheckServiceContract(env, cls, className_);
  }
  return contract;
}

