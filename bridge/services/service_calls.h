// Calls into services, all through one Java helper,
// com.ardenwick.tolbry.ServiceCalls. A service call runs with the service's
// class loader as the calling thread's context class loader and with the
// thread's interrupt status clear; when it returns (also by throwing) the
// thread's context loader, name, priority, uncaught-exception handler and
// interrupt status are as the call found them, so that a thread that stays
// attached carries nothing of one call into the next, and an outer call
// (whose host command ran this one) keeps what it had set.
//
// A method that the library calls often (a service's boolean methods and its
// Render) gets a class of its own, defined in the service's loader and in the
// package of the service's class from the model that the library carries
// (service_call_model.h): its static method makes the service call and calls
// the service's method directly, one static call from native code that the
// Java compiler inlines. A method that such a class may not reach (a private
// one, or one of a class that is not public outside its package) is called
// through a method handle of the helper's, whose callBoolean and render make
// the call one Java call too. The helper's enterService and leaveService
// bracket the Java code that the library runs through JNI. The library
// defines its own copy of the helper, from the class file it carries, in a
// class loader of its own under the VM's system class loader: the installed
// archive need not have it, and the archive's copy (whose enter and leave its
// ServiceExecutors uses) is the same code.

#ifndef TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_
#define TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_

#include <jni.h>

// Defines the helper and finds its methods, once per VM, with what threads
// need to drop the ThreadLocal entries of destroyed services
// (threads/thread_locals.h). False (with the exception cleared) when the VM
// refuses the helper.
bool LoadServiceCalls(JNIEnv* env);
// Forgets them again before the VM goes.
void FreeServiceCalls(JNIEnv* env);

// A service call for the scope: `loader` is the calling thread's context
// class loader, and what the thread had (loader, name, priority, handler,
// interrupt status) is put back afterwards (two Java calls). Does nothing for
// a null loader. An exception pending at the end of the scope stays pending.
// Not thread-safe: belongs to the thread of `env`.
class TbContextLoaderScope {
 public:
  TbContextLoaderScope(JNIEnv* env, jobject loader);
  ~TbContextLoaderScope();
  TbContextLoaderScope(const TbContextLoaderScope&) = delete;
  TbContextLoaderScope& operator=(const TbContextLoaderScope&) = delete;

 private:
  JNIEnv* env_;
  jobjectArray found_;  // local reference to what the thread had, or null: nothing to put back
};

// How the library calls one method of one service directly: the class made
// for it (a global reference, which its owner deletes) and its static method.
struct TbDirectCall {
  jclass cls = nullptr;
  jmethodID method = nullptr;
};

// The direct call of the boolean method `id`, named `name` (as JNI names
// it), of `cls` without arguments (static or not), or, with `render`, of the
// instance method Render(tbrend), on `service`, a service of `loader` that is
// an instance of `cls`. Empty when the method cannot be reached so, or the
// class cannot be made; no exception is left pending.
TbDirectCall TbMakeDirectCall(JNIEnv* env, jobject loader, jobject service, jclass cls,
                              jmethodID id, const char* name, bool is_static, bool render);

// Runs a direct call as a service call. A Java exception of the method stays
// pending.
inline jboolean TbCallDirect(JNIEnv* env, const TbDirectCall& call) {
  jvalue none[1] = {};
  return env->CallStaticBooleanMethodA(call.cls, call.method, none);
}
inline jboolean TbCallDirectRender(JNIEnv* env, const TbDirectCall& call, jobject request) {
  return env->CallStaticBooleanMethod(call.cls, call.method, request);
}

// A global reference to a handle that calls the boolean method `id` of
// `cls` (without arguments, static or not) on a service instance; null when
// none can be had (no exception is left pending). The caller owns it.
jobject TbMakeServiceHandle(JNIEnv* env, jclass cls, jmethodID id, bool is_static);
// The same for an instance method Render(tbrend).
jobject TbMakeRenderHandle(JNIEnv* env, jclass cls, jmethodID id);

// Runs `handle` (from TbMakeServiceHandle) on `service` as a service call
// with `loader`, in one Java call. A Java exception of the method stays
// pending.
jboolean TbCallServiceBoolean(JNIEnv* env, jobject handle, jobject service, jobject loader);
// Runs `handle` (from TbMakeRenderHandle) with `request`.
jboolean TbCallServiceRender(JNIEnv* env, jobject handle, jobject service, jobject loader,
                             jobject request);

#endif  // TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_
