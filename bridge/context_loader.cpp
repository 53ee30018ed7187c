/*
 * Runs service code under the service's own context class loader, either by a switch and a switch
 * back around a plain JNI call, or by one Java call that does both and runs the method in between.
 * LoadContextLoaderIds must come first: it fills the shared `ids`, which the scope and the handle
 * functions then only read. A null class in `ids` marks a route that is not to be had, so the code
 * picks its route by the classes and not by the method IDs. FreeContextLoaderIds empties the table
 * again.
 */
#include "bridge/context_loader.h"

#include "bridge/jni_refs.h"

namespace {

constexpr char kSwitchClass[] = "com/ardenwick/tolbry/ContextLoaderSwitch";
constexpr char kCallsClass[] = "com/ardenwick/tolbry/ServiceCalls";

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
// The switch goes through the archive's small helper when it has one (two
// Java calls per switch and back), else through Thread's own methods.
struct LoaderIds {
  jclass helper = nullptr;  // global reference, or null
  // Takes the loader to set and returns the one it replaced, which later goes to `leave`.
  jmethodID enter = nullptr;
  jmethodID leave = nullptr;
  jclass thread_class = nullptr;  // global reference, when there is no helper
  jmethodID current_thread = nullptr;
  jmethodID get_loader = nullptr;
  jmethodID set_loader = nullptr;
  jclass calls = nullptr;  // global reference to the call helper, or null
  jmethodID handle = nullptr;
  jmethodID render_handle = nullptr;
  jmethodID call_boolean = nullptr;
  jmethodID call_render = nullptr;
};
LoaderIds ids;

void LoadCalls(JNIEnv* env) {
  TbLocalRef<jclass> cls(env, env->FindClass(kCallsClass));
  if (!cls) {
    TbClearException(env);
    return;
  }
  ids.handle = env->GetStaticMethodID(cls, "handle",
                                      "(Ljava/lang/reflect/Method;)Ljava/lang/invoke/MethodHandle;");
  ids.render_handle = env->GetStaticMethodID(
      cls, "renderHandle", "(Ljava/lang/reflect/Method;)Ljava/lang/invoke/MethodHandle;");
  ids.call_boolean = env->GetStaticMethodID(
      cls, "callBoolean", "(Ljava/lang/invoke/MethodHandle;Ljava/lang/Object;Ljava/lang/ClassLoader;)Z");
  ids.call_render = env->GetStaticMethodID(
      cls, "render",
      "(Ljava/lang/invoke/MethodHandle;Ljava/lang/Object;Ljava/lang/ClassLoader;"
      "Lcom/ardenwick/tolbry/tbrend;)Z");
  if (ids.handle == nullptr || ids.render_handle == nullptr || ids.call_boolean == nullptr ||
      ids.call_render == nullptr) {
    // The four methods are of use only together, and `calls` stays null to say so, even if some of
    // the IDs were found: MakeHandle then gives null.
    TbClearException(env);
    return;
  }
  // The global reference also keeps the class loaded, without which the method IDs above would go
  // stale.
  ids.calls = static_cast<jclass>(TbNewGlobalRef(env, cls));
}

// Turns the method ID into a java.lang.reflect.Method and lets the Java method `maker` build a
// MethodHandle from it. A failure at either step is cleared and gives null.
jobject MakeHandle(JNIEnv* env, jmethodID maker, jclass cls, jmethodID id, bool is_static) {
  if (ids.calls == nullptr) return nullptr;
  TbLocalRef<jobject> method(env, env->ToReflectedMethod(cls, id, is_static ? JNI_TRUE : JNI_FALSE));
  if (!method) {
    TbClearException(env);
    return nullptr;
  }
  TbLocalRef<jobject> handle(env, env->CallStaticObjectMethod(ids.calls, maker, method.get()));
  if (TbClearException(env) || !handle) return nullptr;
  return TbNewGlobalRef(env, handle);
}

bool LoadHelper(JNIEnv* env) {
  TbLocalRef<jclass> cls(env, env->FindClass(kSwitchClass));
  if (!cls) {
    TbClearException(env);
    return false;
  }
  ids.enter = env->GetStaticMethodID(cls, "enter", "(Ljava/lang/ClassLoader;)Ljava/lang/ClassLoader;");
  ids.leave = env->GetStaticMethodID(cls, "leave", "(Ljava/lang/ClassLoader;)V");
  // A switch without its way back is not used: `helper` stays null and LoadContextLoaderIds goes
  // on to Thread's methods.
  if (ids.enter == nullptr || ids.leave == nullptr) {
    TbClearException(env);
    return false;
  }
  ids.helper = static_cast<jclass>(TbNewGlobalRef(env, cls));
  return ids.helper != nullptr;
}

bool LoadThreadMethods(JNIEnv* env) {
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
  ids.thread_class = static_cast<jclass>(TbNewGlobalRef(env, cls));
  return ids.thread_class != nullptr;
}

}  // namespace

bool LoadContextLoaderIds(JNIEnv* env) {
  ids = LoaderIds();
  // Thread's methods are looked up only when the helper failed, so at most one of `helper` and
  // `thread_class` is set. The call helper is an extra: without it the result is still true.
  if (!LoadHelper(env) && !LoadThreadMethods(env)) return false;
  LoadCalls(env);
  return true;
}

void FreeContextLoaderIds(JNIEnv* env) {
  // Without an env no reference can be deleted; the table is emptied all the same.
  if (env != nullptr) {
    TbDeleteGlobalRef(env, ids.helper);
    TbDeleteGlobalRef(env, ids.thread_class);
    TbDeleteGlobalRef(env, ids.calls);
  }
  ids = LoaderIds();
}

jobject TbMakeServiceHandle(JNIEnv* env, jclass cls, jmethodID id, bool is_static) {
  return MakeHandle(env, ids.handle, cls, id, is_static);
}

jobject TbMakeRenderHandle(JNIEnv* env, jclass cls, jmethodID id) {
  return MakeHandle(env, ids.render_handle, cls, id, false);
}

// REQUIRES: a handle made since the last LoadContextLoaderIds, which implies that `ids.calls` is
// set. The result means nothing while an exception of the method is pending.
jboolean TbCallServiceBoolean(JNIEnv* env, jobject handle, jobject service, jobject loader) {
  return env->CallStaticBooleanMethod(ids.calls, ids.call_boolean, handle, service, loader);
}

jboolean TbCallServiceRender(JNIEnv* env, jobject handle, jobject service, jobject loader,
                             jobject request) {
  return env->CallStaticBooleanMethod(ids.calls, ids.call_render, handle, service, loader, request);
}

TbContextLoaderScope::TbContextLoaderScope(JNIEnv* env, jobject loader)
    : env_(env), thread_(nullptr), previous_(nullptr), switched_(false) {
  // No loader, no switch: the references stay null and the destructor has nothing to do.
  if (loader == nullptr) return;
  if (ids.helper != nullptr) {
    previous_ = env->CallStaticObjectMethod(ids.helper, ids.enter, loader);
    // The result of a call that threw is no reference to keep. `switched_` stays false, so the
    // thread runs on with the loader it had.
    if (TbClearException(env)) {
      previous_ = nullptr;
      return;
    }
    // Re-entry into the same service: nothing to put back.
    switched_ = !env->IsSameObject(previous_, loader);
    return;
  }
  if (ids.thread_class == nullptr) return;
  thread_ = env->CallStaticObjectMethod(ids.thread_class, ids.current_thread);
  if (TbClearException(env) || thread_ == nullptr) {
    thread_ = nullptr;
    return;
  }
  previous_ = env->CallObjectMethod(thread_, ids.get_loader);
  if (!TbClearException(env)) env->CallVoidMethod(thread_, ids.set_loader, loader);
  switched_ = !TbClearException(env);
}

TbContextLoaderScope::~TbContextLoaderScope() {
  // A thread may have had no context loader. A null `previous_` is put back like any other, so
  // only `switched_` tells whether there is something to undo.
  if (switched_) {
    // Setting the loader back may not run with an exception pending.
    TbExceptionStash stash(env_);
    if (ids.helper != nullptr) {
      env_->CallStaticVoidMethod(ids.helper, ids.leave, previous_);
    } else {
      env_->CallVoidMethod(thread_, ids.set_loader, previous_);
    }
    // Drops only an exception of the switch back: one that the service left is in the stash until
    // this block ends.
    TbClearException(env_);
  }
  // On a thread that stays in native code local references would pile up, so they are not left to
  // the return to Java.
  if (previous_ != nullptr) env_->DeleteLocalRef(previous_);
  if (thread_ != nullptr) env_->DeleteLocalRef(thread_);
}
