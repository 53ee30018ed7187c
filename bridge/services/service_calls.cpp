/*
 * Makes native calls into a service arrive as one static Java call that takes care of the thread's
 * context. LoadServiceCalls comes first: it fills the shared `helper`, whose class and method ids
 * the rest reads. TbMakeDirectCall renames the model class, defines the copy in the service's
 * loader and returns its static method, or an empty call when some step fails. The two handle
 * makers give method handles instead, which TbCallServiceBoolean and TbCallServiceRender pass to
 * the helper. TbContextLoaderScope brackets other Java code with the helper's enter and leave.
 */
#include "bridge/services/service_calls.h"

#include <atomic>
#include <string>
#include <vector>

#include "bridge/base/java_exception.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/class_file.h"
#include "bridge/services/helper_loader.h"
#include "bridge/services/service_call_model.h"
#include "bridge/services/service_calls_class.h"
#include "bridge/threads/thread_locals.h"

namespace {

constexpr char kCallsClass[] = "com/ardenwick/tolbry/ServiceCalls";

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct Helper {
  // Doubles as the sign that the helper is loaded: it is set only together with all the ids below.
  jclass cls = nullptr;  // global reference, or null
  jmethodID enter_service = nullptr;
  jmethodID leave_service = nullptr;
  jmethodID handle = nullptr;
  jmethodID render_handle = nullptr;
  jmethodID call_boolean = nullptr;
  jmethodID call_render = nullptr;
  jmethodID callable_from = nullptr;
  jmethodID class_name = nullptr;  // Class.getName
};
Helper helper;

}  // namespace

bool LoadServiceCalls(JNIEnv* env) {
  // A load that fails leaves the helper empty, with no ids of an earlier load.
  helper = Helper();
  TbLocalRef<jclass> cls(env, TbDefineHelperClass(env, kCallsClass, kTbServiceCallsClass,
                                                  kTbServiceCallsClassSize));
  if (!cls) {
    TbClearException(env);
    return false;
  }
  // Gathered in a local and copied to `helper` at the end, so that `helper` is either complete or
  // empty.
  Helper found;
  found.enter_service =
      env->GetStaticMethodID(cls, "enterService", "(Ljava/lang/ClassLoader;)[Ljava/lang/Object;");
  found.leave_service = env->GetStaticMethodID(cls, "leaveService", "([Ljava/lang/Object;)V");
  found.handle = env->GetStaticMethodID(cls, "handle",
                                        "(Ljava/lang/reflect/Method;)Ljava/lang/invoke/MethodHandle;");
  found.render_handle = env->GetStaticMethodID(
      cls, "renderHandle", "(Ljava/lang/reflect/Method;)Ljava/lang/invoke/MethodHandle;");
  found.call_boolean = env->GetStaticMethodID(
      cls, "callBoolean", "(Ljava/lang/invoke/MethodHandle;Ljava/lang/Object;Ljava/lang/ClassLoader;)Z");
  found.call_render = env->GetStaticMethodID(
      cls, "render",
      "(Ljava/lang/invoke/MethodHandle;Ljava/lang/Object;Ljava/lang/ClassLoader;"
      "Lcom/ardenwick/tolbry/tbrend;)Z");
  found.callable_from = env->GetStaticMethodID(
      cls, "callableFrom", "(Ljava/lang/ClassLoader;Ljava/lang/Class;Ljava/lang/reflect/Method;)Z");
  {
    TbLocalRef<jclass> class_class(env, env->FindClass("java/lang/Class"));
    // No global reference is kept to java.lang.Class: the VM never unloads it, so the id stays
    // valid.
    if (class_class) found.class_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
  }
  if (found.enter_service == nullptr || found.leave_service == nullptr || found.handle == nullptr ||
      found.render_handle == nullptr || found.call_boolean == nullptr ||
      found.call_render == nullptr || found.callable_from == nullptr ||
      found.class_name == nullptr) {
    TbClearException(env);
    return false;
  }
  // Method ids hold only while their class is loaded; this reference keeps it loaded once the
  // local one is gone.
  found.cls = static_cast<jclass>(TbNewGlobalRef(env, cls));
  if (found.cls == nullptr) {
    TbClearException(env);
    return false;
  }
  helper = found;
  TbLoadThreadLocalDrops(env);
  return true;
}

void FreeServiceCalls(JNIEnv* env) {
  TbFreeThreadLocalDrops(env);
  // Without an environment the reference cannot be deleted, but the ids are forgotten all the
  // same.
  if (env != nullptr) TbDeleteGlobalRef(env, helper.cls);
  helper = Helper();
}

namespace {

// Turns the method id into a java.lang.reflect.Method and has `maker`, a static method of the
// helper, build a handle from it. Needs a loaded helper. Null stands alike for a failed
// reflection, a throw in the maker and a null handle.
jobject MakeHandle(JNIEnv* env, jmethodID maker, jclass cls, jmethodID id, bool is_static) {
  TbLocalRef<jobject> method(env, env->ToReflectedMethod(cls, id, is_static ? JNI_TRUE : JNI_FALSE));
  if (!method) {
    TbClearException(env);
    return nullptr;
  }
  TbLocalRef<jobject> handle(env, env->CallStaticObjectMethod(helper.cls, maker, method.get()));
  if (TbClearException(env) || !handle) return nullptr;
  return TbNewGlobalRef(env, handle);
}

}  // namespace

namespace {

// The model's names, which a call class replaces.
constexpr char kModelClass[] = "com/ardenwick/tolbry/adapter/ServiceCall";
// Stands in the model for the service's own class, which is also the type of the call class's
// `service` field.
constexpr char kModelTarget[] = "com/ardenwick/tolbry/adapter/ServiceCallTarget";

// Numbers the call classes of the process, so that two made for one method
// at once (by two threads) do not clash in the service's loader.
std::atomic<unsigned long> call_classes{0};

// The name of `cls` as a class file writes it ("a/b/C"), in modified UTF-8;
// empty when it cannot be had.
std::string InternalName(JNIEnv* env, jclass cls) {
  TbLocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(cls, helper.class_name)));
  if (TbClearException(env) || !name) return std::string();
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) {
    TbClearException(env);
    return std::string();
  }
  std::string text(chars);
  env->ReleaseStringUTFChars(name, chars);
  // Class.getName gives "a.b.C$D"; the result is "a/b/C$D", as the `$` of a nested class stays.
  for (char& c : text) {
    if (c == '.') c = '/';
  }
  return text;
}

// Defines the call class of `method` on `target` (an internal name) in
// `loader`; null (no exception pending) when the VM refuses it.
jclass DefineCallClass(JNIEnv* env, jobject loader, const std::string& target, const char* method) {
  // The name begins with that of the service's class, so the new class lands in the same package.
  // The counter starts at 0 and one is added to what the fetch returns, so the first class ends in
  // 1. Only uniqueness matters, hence the relaxed order.
  const std::string name = target + kTbServiceCallMark +
                           std::to_string(call_classes.fetch_add(1, std::memory_order_relaxed) + 1);
  // Both placeholder method names become the service's method name; TbMakeDirectCall then looks up
  // just the one entry point that fits the method.
  const std::string bytes = TbRenameInClassFile(
      kTbServiceCallModel, kTbServiceCallModelSize,
      {{kModelClass, name, true},
       {kModelTarget, target, true},
       {"serviceMethod", method, false},
       {"staticServiceMethod", method, false}});
  if (bytes.empty()) return nullptr;
  jclass cls = env->DefineClass(name.c_str(), loader, reinterpret_cast<const jbyte*>(bytes.data()),
                                static_cast<jsize>(bytes.size()));
  if (TbClearException(env) && cls != nullptr) {
    env->DeleteLocalRef(cls);
    cls = nullptr;
  }
  return cls;
}

}  // namespace

TbDirectCall TbMakeDirectCall(JNIEnv* env, jobject loader, jobject service, jclass cls,
                              jmethodID id, const char* name, bool is_static, bool render) {
  if (helper.cls == nullptr || loader == nullptr) return TbDirectCall();
  // The frame drops the local references made below at whichever return is taken; only the global
  // reference in the result outlives it.
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    TbClearException(env);
    return TbDirectCall();
  }
  jobject method = env->ToReflectedMethod(cls, id, is_static ? JNI_TRUE : JNI_FALSE);
  if (method == nullptr) {
    TbClearException(env);
    return TbDirectCall();
  }
  // Asked before anything is defined, because a defined class stays in its loader as long as the
  // loader lives.
  const jboolean callable =
      env->CallStaticBooleanMethod(helper.cls, helper.callable_from, loader, cls, method);
  if (TbClearException(env) || !callable) return TbDirectCall();
  const std::string target = InternalName(env, cls);
  if (target.empty()) return TbDirectCall();
  jclass call_class = DefineCallClass(env, loader, target, name);
  if (call_class == nullptr) return TbDirectCall();
  if (!is_static) {
    // Looking the field up initialises the class.
    const std::string type = "L" + target + ";";
    // The field has the service's own type, so for a/b/Svc the descriptor is "La/b/Svc;". It must
    // be set before the first call, which passes no receiver; from then on the call class keeps
    // the service reachable.
    jfieldID field = env->GetStaticFieldID(call_class, "service", type.c_str());
    if (field == nullptr) {
      TbClearException(env);
      return TbDirectCall();
    }
    env->SetStaticObjectField(call_class, field, service);
  }
  TbDirectCall call;
  // Only render takes an argument, the request. `render` is tested first, so `is_static` does not
  // matter for it.
  call.method = render ? env->GetStaticMethodID(call_class, "render", "(Lcom/ardenwick/tolbry/tbrend;)Z")
                       : env->GetStaticMethodID(call_class, is_static ? "callStatic" : "call", "()Z");
  if (TbClearException(env) || call.method == nullptr) return TbDirectCall();
  call.cls = static_cast<jclass>(TbNewGlobalRef(env, call_class));
  if (call.cls == nullptr) {
    TbClearException(env);
    return TbDirectCall();
  }
  return call;
}

jobject TbMakeServiceHandle(JNIEnv* env, jclass cls, jmethodID id, bool is_static) {
  return MakeHandle(env, helper.handle, cls, id, is_static);
}

jobject TbMakeRenderHandle(JNIEnv* env, jclass cls, jmethodID id) {
  // Always false: a Render is called on an instance only.
  return MakeHandle(env, helper.render_handle, cls, id, false);
}

jboolean TbCallServiceBoolean(JNIEnv* env, jobject handle, jobject service, jobject loader) {
  // The result means nothing while an exception is pending, so callers check for one first, as
  // TbJavaEnv::Render does.
  return env->CallStaticBooleanMethod(helper.cls, helper.call_boolean, handle, service, loader);
}

jboolean TbCallServiceRender(JNIEnv* env, jobject handle, jobject service, jobject loader,
                             jobject request) {
  return env->CallStaticBooleanMethod(helper.cls, helper.call_render, handle, service, loader,
                                      request);
}

TbContextLoaderScope::TbContextLoaderScope(JNIEnv* env, jobject loader)
    : env_(env), found_(nullptr) {
  if (loader == nullptr) return;
  found_ = static_cast<jobjectArray>(
      env->CallStaticObjectMethod(helper.cls, helper.enter_service, loader));
  // After a failed enter found_ must be null, so that the destructor makes no leave for it.
  if (TbClearException(env) && found_ != nullptr) {
    env->DeleteLocalRef(found_);
    found_ = nullptr;
  }
}

TbContextLoaderScope::~TbContextLoaderScope() {
  if (found_ == nullptr) return;
  // The thread is put back also with an exception pending.
  TbExceptionStash stash(env_);
  // The stash holds an exception of the code in the scope, so the clear after this call drops only
  // one that leaveService threw.
  env_->CallStaticVoidMethod(helper.cls, helper.leave_service, found_);
  TbClearException(env_);
  env_->DeleteLocalRef(found_);
}
