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

#endif  // TBJAVA_BRIDGE_CONTEXT_LOADER_H_
