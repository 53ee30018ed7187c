// Calls into services with the service's class loader as the calling
// thread's context class loader, all through one Java helper,
// com.ardenwick.tolbry.ServiceCalls: its enter and leave are the one switch
// and restore of the context loader (leave puts back whatever enter found,
// also when the call threw), and its callBoolean and render wrap a service
// method in them so that a command or render is one Java call. The library
// defines its own copy of the helper, from the class file it carries, in a
// class loader of its own under the VM's system class loader: the installed
// archive need not have it, and the archive's copy (which its
// ServiceExecutors uses) is the same code.

#ifndef TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_
#define TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_

#include <jni.h>

// Defines the helper and finds its methods, once per VM. False (with the
// exception cleared) when the VM refuses them.
bool LoadServiceCalls(JNIEnv* env);
// Forgets them again before the VM goes.
void FreeServiceCalls(JNIEnv* env);

// Makes `loader` the calling thread's context class loader for the scope and
// puts the previous one back afterwards (two Java calls). An exception
// pending at the end of the scope stays pending.
// Not thread-safe: belongs to the thread of `env`.
class TbContextLoaderScope {
 public:
  TbContextLoaderScope(JNIEnv* env, jobject loader);
  ~TbContextLoaderScope();
  TbContextLoaderScope(const TbContextLoaderScope&) = delete;
  TbContextLoaderScope& operator=(const TbContextLoaderScope&) = delete;

 private:
  JNIEnv* env_;
  jobject previous_;  // local reference to the previous loader, may be null
  bool entered_;      // leave must run
};

// A global reference to a handle that calls the boolean method `id` of
// `cls` (without arguments, static or not) on a service instance; null when
// none can be had (no exception is left pending). The caller owns it.
jobject TbMakeServiceHandle(JNIEnv* env, jclass cls, jmethodID id, bool is_static);
// The same for an instance method Render(tbrend).
jobject TbMakeRenderHandle(JNIEnv* env, jclass cls, jmethodID id);

// Runs `handle` (from TbMakeServiceHandle) on `service` with `loader` as the
// context class loader, in one Java call. A Java exception of the method
// stays pending.
jboolean TbCallServiceBoolean(JNIEnv* env, jobject handle, jobject service, jobject loader);
// Runs `handle` (from TbMakeRenderHandle) with `request`.
jboolean TbCallServiceRender(JNIEnv* env, jobject handle, jobject service, jobject loader,
                             jobject request);

#endif  // TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_H_
