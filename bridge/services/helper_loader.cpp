/*
 * Defines a class from bytes in memory inside a URLClassLoader made for that one call, which has
 * no URLs and the system class loader as its parent. As each call gets a new loader, the same
 * class name can be defined again.
 */
#include "bridge/services/helper_loader.h"

#include "bridge/base/jni_refs.h"

jclass TbDefineHelperClass(JNIEnv* env, const char* name, const unsigned char* bytes, size_t size) {
  TbLocalRef<jclass> loader_class(env, env->FindClass("java/lang/ClassLoader"));
  TbLocalRef<jclass> url_class(env, env->FindClass("java/net/URL"));
  TbLocalRef<jclass> url_loader_class(env, env->FindClass("java/net/URLClassLoader"));
  if (!loader_class || !url_class || !url_loader_class) return nullptr;
  jmethodID system = env->GetStaticMethodID(loader_class, "getSystemClassLoader",
                                            "()Ljava/lang/ClassLoader;");
  jmethodID init =
      env->GetMethodID(url_loader_class, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V");
  if (system == nullptr || init == nullptr) return nullptr;
  TbLocalRef<jobject> parent(env, env->CallStaticObjectMethod(loader_class, system));
  if (env->ExceptionCheck()) return nullptr;
  TbLocalRef<jobjectArray> no_urls(env, env->NewObjectArray(0, url_class, nullptr));
  if (!no_urls) return nullptr;
  // Having no URLs to search, this loader finds whatever else the helper refers to through its
  // parent.
  TbLocalRef<jobject> loader(env, env->NewObject(url_loader_class, init, no_urls.get(), parent.get()));
  if (!loader) return nullptr;
  // The class keeps its loader reachable once the local references made here are gone.
  return env->DefineClass(name, loader, reinterpret_cast<const jbyte*>(bytes),
                          static_cast<jsize>(size));
}
