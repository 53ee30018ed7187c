// The context class loader of the calling thread while service code runs.

#ifndef TBJAVA_BRIDGE_CONTEXT_LOADER_H_
#define TBJAVA_BRIDGE_CONTEXT_LOADER_H_

#include <jni.h>

// Looks up, once per VM, what TbContextLoaderScope calls: the archive's
// switch helper, or else Thread's own methods. False (with the exception
// cleared) when neither can be had.
bool LoadContextLoaderIds(JNIEnv* env);
// Forgets them again before the VM goes.
void FreeContextLoaderIds(JNIEnv* env);

// Makes `loader` the calling thread's context class loader for the scope and
// puts the previous one back afterwards (re-entry included). An exception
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
  jobject thread_;    // local reference to the thread, without the helper
  jobject previous_;  // local reference to the previous loader, may be null
  bool switched_;     // the loader was changed and must be put back
};

// Calls into a service through the archive's call helper, which switches
// the context class loader, runs the method and puts the loader back in one
// Java call. Without the helper the Make functions give null and callers use
// TbContextLoaderScope and a plain JNI call instead.

// A global reference to a handle that calls the method `id` of `cls`
// (without arguments, static or not) on a service instance; null when none
// can be had (no exception is left pending). The caller owns it.
jobject TbMakeServiceHandle(JNIEnv* env, jclass cls, jmethodID id, bool is_static);
// The same for an instance method Render(tbrend).
jobject TbMakeRenderHandle(JNIEnv* env, jclass cls, jmethodID id);

// Runs `handle` (from TbMakeServiceHandle, of a boolean method) on `service`
// with `loader` as the context class loader. A Java exception of the method
// stays pending.
jboolean TbCallServiceBoolean(JNIEnv* env, jobject handle, jobject service, jobject loader);
// Runs `handle` (from TbMakeRenderHandle) with `request`.
jboolean TbCallServiceRender(JNIEnv* env, jobject handle, jobject service, jobject loader,
                             jobject request);

#endif  // TBJAVA_BRIDGE_CONTEXT_LOADER_H_
