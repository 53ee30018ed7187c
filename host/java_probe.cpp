#include "host/java_probe.h"

#include <dirent.h>

namespace tbhost {

namespace {

// The calling thread's JNI environment for one scope: attached for it when
// it was not attached, and then detached at the end.
class ScopedEnv {
 public:
  explicit ScopedEnv(JavaVM* vm) : vm_(vm) {
    void* env = nullptr;
    const jint got = vm->GetEnv(&env, JNI_VERSION_1_6);
    if (got == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
      attached_ = true;
    } else if (got != JNI_OK) {
      return;
    }
    env_ = static_cast<JNIEnv*>(env);
  }
  ~ScopedEnv() {
    if (attached_) vm_->DetachCurrentThread();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  JNIEnv* get() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Owns one JNI local reference.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  T ref_;
};

// True when the last call threw; the exception is cleared.
bool Threw(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// For a failed lookup: clears what it threw. Returns `failure`.
template <typename T>
T Failed(JNIEnv* env, T failure) {
  Threw(env);
  return failure;
}

bool CollectGarbage(JNIEnv* env) {
  LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  if (!system) return Failed(env, false);
  const jmethodID gc = env->GetStaticMethodID(system.get(), "gc", "()V");
  if (gc == nullptr) return Failed(env, false);
  for (int round = 0; round < 2; ++round) {
    env->CallStaticVoidMethod(system.get(), gc);
    if (Threw(env)) return false;
  }
  return true;
}

long LoadedClasses(JNIEnv* env) {
  LocalRef<jclass> factory(env, env->FindClass("java/lang/management/ManagementFactory"));
  if (!factory) return Failed(env, -1L);
  const jmethodID get_bean = env->GetStaticMethodID(
      factory.get(), "getClassLoadingMXBean", "()Ljava/lang/management/ClassLoadingMXBean;");
  if (get_bean == nullptr) return Failed(env, -1L);
  LocalRef<jobject> bean(env, env->CallStaticObjectMethod(factory.get(), get_bean));
  if (Threw(env) || !bean) return -1;
  LocalRef<jclass> bean_class(env, env->FindClass("java/lang/management/ClassLoadingMXBean"));
  if (!bean_class) return Failed(env, -1L);
  const jmethodID count = env->GetMethodID(bean_class.get(), "getLoadedClassCount", "()I");
  if (count == nullptr) return Failed(env, -1L);
  const jint loaded = env->CallIntMethod(bean.get(), count);
  if (Threw(env)) return -1;
  return loaded;
}

}  // namespace

long LoadedClassesAfterGc(JavaVM* vm) {
  if (vm == nullptr) return -1;
  ScopedEnv env(vm);
  if (env.get() == nullptr) return -1;
  if (!CollectGarbage(env.get())) return -1;
  return LoadedClasses(env.get());
}

long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of `dir` itself
}

}  // namespace tbhost
