#include "bridge/context_loader.h"

#include "bridge/jni_refs.h"

namespace {

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct ThreadIds {
  jclass thread_class = nullptr;  // global reference
  jmethodID current_thread = nullptr;
  jmethodID get_loader = nullptr;
  jmethodID set_loader = nullptr;
};
ThreadIds ids;

}  // namespace

bool LoadContextLoaderIds(JNIEnv* env) {
  TbLocalRef<jclass> cls(env, env->FindClass("java/lang/Thread"));
  if (!cls) {
    TbClearException(env);
    return false;
  }
  ids.current_thread = env->GetStaticMethodID(cls, "currentThread", "()Ljava/lang/Thread;");
  ids.get_loader = env->GetMethodID(cls, "getContextClassLoader", "()Ljava/lang/ClassLoader;");
  ids.set_loader = env->GetMethodID(cls, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V");
  if (ids.current_thread == nullptr || ids.get_loader == nullptr || ids.set_loader == nullptr) {
    TbClearException(env);
    return false;
  }
  ids.thread_class = static_cast<jclass>(env->NewGlobalRef(cls));
  return ids.thread_class != nullptr;
}

void FreeContextLoaderIds(JNIEnv* env) {
  if (ids.thread_class != nullptr && env != nullptr) env->DeleteGlobalRef(ids.thread_class);
  ids = ThreadIds();
}

TbContextLoaderScope::TbContextLoaderScope(JNIEnv* env, jobject loader)
    : env_(env), thread_(nullptr), previous_(nullptr) {
  if (ids.thread_class == nullptr || loader == nullptr) return;
  thread_ = env->CallStaticObjectMethod(ids.thread_class, ids.current_thread);
  if (TbClearException(env) || thread_ == nullptr) {
    thread_ = nullptr;
    return;
  }
  previous_ = env->CallObjectMethod(thread_, ids.get_loader);
  if (!TbClearException(env)) env->CallVoidMethod(thread_, ids.set_loader, loader);
  if (TbClearException(env)) {
    env->DeleteLocalRef(thread_);
    thread_ = nullptr;
  }
}

TbContextLoaderScope::~TbContextLoaderScope() {
  if (thread_ == nullptr) return;
  {
    // Setting the loader back may not run with an exception pending.
    TbExceptionStash stash(env_);
    env_->CallVoidMethod(thread_, ids.set_loader, previous_);
    TbClearException(env_);
  }
  if (previous_ != nullptr) env_->DeleteLocalRef(previous_);
  env_->DeleteLocalRef(thread_);
}
