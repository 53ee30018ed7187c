#include "bridge/java_env.h"

#include <utility>
#include <vector>

#include "bridge/context_loader.h"
#include "bridge/java_text.h"
#include "bridge/jni_refs.h"
#include "bridge/jvm.h"
#include "bridge/thread_context.h"
#include "util/names.h"

std::atomic<int> TbJavaEnv::live_{0};

namespace {

// A file: URL for `path` made through java.io.File, so that spaces, "#" and
// "%" in names are encoded as URLs need them. Null (exception cleared) on
// failure.
class FileUrls {
 public:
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
  size_t split = location.rfind('\\');
  if (split == std::string::npos) split = location.rfind('/');
  return split == std::string::npos ? std::string() : location.substr(0, split);
}

// Clears the pending exception, if any, and gives the failure result 0.
int Failed(JNIEnv* env) {
  TbClearException(env);
  return 0;
}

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

TbJavaEnv::~TbJavaEnv() {
  if (jvm != nullptr) UnLoadClass();
  --live_;
}

int TbJavaEnv::Live() { return live_; }

void TbJavaEnv::UnLoadClass() {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return;
  if (serviceObject != nullptr) env->DeleteGlobalRef(serviceObject);
  if (classLoader != nullptr) {
    // A render may leave an exception pending for the detach; closing the
    // loader must not disturb it.
    TbExceptionStash stash(env);
    CloseLoader(env, classLoader);
    env->DeleteGlobalRef(classLoader);
  }
  classLoader = nullptr;
  serviceObject = nullptr;
  TbLock<TbMutex> lock(cacheLock_);
  methodId = nullptr;
  renderId = nullptr;
}

int TbJavaEnv::LoadClass(std::string location, std::string className) {
  UnLoadClass();
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return 0;
  // Every local reference of the load goes with this frame.
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) return Failed(env);

  std::string directory = LocationDirectory(location);
  std::vector<std::string> jars;
  if (!directory.empty()) {
    std::vector<std::string> names;
    FileList(directory.c_str(), nullptr, &names);
    for (std::string& name : names) {
      if (name.find(".jar") != std::string::npos) jars.push_back(std::move(name));
    }
  }
  AddDirSuffix(directory);

  FileUrls urls(env);
  TbLocalRef<jclass> url_class(env, env->FindClass("java/net/URL"));
  if (!urls.ok() || !url_class) return Failed(env);
  TbLocalRef<jobject> first(env, urls.Make(location));
  if (!first) return 0;
  TbLocalRef<jclass> loader_class(env, env->FindClass("java/net/URLClassLoader"));
  if (!loader_class) return Failed(env);
  jmethodID loader_init = env->GetMethodID(loader_class, "<init>", "([Ljava/net/URL;)V");
  if (loader_init == nullptr) return Failed(env);
  TbLocalRef<jobjectArray> array(
      env, env->NewObjectArray(static_cast<jsize>(jars.size() + 1), url_class, first));
  if (!array) return Failed(env);
  for (size_t i = 0; i < jars.size(); ++i) {
    TbLocalRef<jobject> url(env, urls.Make(directory + jars[i]));
    if (!url) return 0;
    env->SetObjectArrayElement(array, static_cast<jsize>(i + 1), url);
  }
  TbLocalRef<jobject> loader(env, env->NewObject(loader_class, loader_init, array.get()));
  if (!loader) return Failed(env);
  classLoader = env->NewGlobalRef(loader);
  if (classLoader == nullptr) return Failed(env);

  // From here on a failure releases the loader again.
  auto fail = [&]() {
    TbClearException(env);
    CloseLoader(env, classLoader);
    env->DeleteGlobalRef(classLoader);
    classLoader = nullptr;
    return 0;
  };
  findClassId =
      env->GetMethodID(loader_class, "findClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (findClassId == nullptr) return fail();
  TbLocalRef<jstring> name(env, NewJavaString(env, className));
  if (!name) return fail();
  jobject instance = nullptr;
  {
    // Static initialisers and the constructor see the service's loader too.
    TbContextLoaderScope context(env, classLoader);
    TbLocalRef<jclass> cls(
        env, static_cast<jclass>(env->CallObjectMethod(classLoader, findClassId, name.get())));
    if (env->ExceptionCheck() || !cls) return fail();
    jmethodID constructor = env->GetMethodID(cls, "<init>", "()V");
    if (constructor == nullptr) return fail();
    instance = env->NewObject(cls, constructor);
  }
  if (env->ExceptionCheck() || instance == nullptr) return fail();
  serviceObject = env->NewGlobalRef(instance);
  if (serviceObject == nullptr) return fail();
  return 1;
}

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

int TbJavaEnv::RunMethod(std::string name, bool booleanResult) {
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env) || serviceObject == nullptr) return 0;
  jmethodID id = nullptr;
  bool is_static = false;
  if (!CachedMethod(name, booleanResult, &id, &is_static)) {
    const char* signature = booleanResult ? "()Z" : "()I";
    TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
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
    if (!resolve(name)) {
      if (name == "main") {
        name = "Main";
      } else if (name == "Main") {
        name = "main";
      } else {
        return 0;
      }
      if (!resolve(name)) return 0;
    }
    CacheMethod(name, booleanResult, id, is_static);
  }

  jint value;
  {
    TbContextLoaderScope context(env, classLoader);
    if (is_static) {
      TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
      value = booleanResult ? env->CallStaticBooleanMethod(cls, id) : env->CallStaticIntMethod(cls, id);
    } else {
      value = booleanResult ? env->CallBooleanMethod(serviceObject, id)
                            : env->CallIntMethod(serviceObject, id);
    }
  }
  if (TbClearException(env)) return 0;
  return (successIsOne ? value == 1 : value == 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------

TbJavaEnvList::TbJavaEnvList() {}

TbJavaEnvList::~TbJavaEnvList() {
  // Shutdown has emptied the registry. Services left over while a VM still
  // runs (the process is ending without shutdown) are abandoned: nothing may
  // call into the VM from here.
  if (jvm != nullptr) {
    for (auto& entry : services_) new std::shared_ptr<TbJavaEnv>(std::move(entry.second));
  }
}

TbJavaEnv* TbJavaEnvList::GetJavaEnv(std::string name) { return Find(name).get(); }

std::shared_ptr<TbJavaEnv> TbJavaEnvList::Find(const std::string& name) {
  TbLock<TbObject> lock(*this);
  auto found = services_.find(name);
  return found == services_.end() ? nullptr : found->second;
}

void TbJavaEnvList::AddJavaEnv(std::string name, TbJavaEnv* env) {
  std::shared_ptr<TbJavaEnv> replaced;
  {
    TbLock<TbObject> lock(*this);
    std::shared_ptr<TbJavaEnv>& slot = services_[name];
    if (slot.get() == env) return;
    replaced = std::move(slot);
    slot.reset(env);
  }
  // `replaced` goes here, outside the lock: its destruction runs Java code.
}

void TbJavaEnvList::RemoveJavaEnv(std::string name) {
  std::shared_ptr<TbJavaEnv> removed;
  {
    TbLock<TbObject> lock(*this);
    auto found = services_.find(name);
    if (found == services_.end()) return;
    removed = std::move(found->second);
    services_.erase(found);
  }
  // `removed` goes here, outside the lock.
}

void TbJavaEnvList::RemoveAll() {
  std::map<std::string, std::shared_ptr<TbJavaEnv>> removed;
  {
    TbLock<TbObject> lock(*this);
    removed.swap(services_);
  }
  for (auto& entry : removed) entry.second.reset();  // in key order
}

size_t TbJavaEnvList::Count() {
  TbLock<TbObject> lock(*this);
  return services_.size();
}
