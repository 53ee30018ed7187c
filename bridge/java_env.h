// Loaded Java services: one service's class loader and instance, and the
// registry of the services that the host has initialised.

#ifndef TBJAVA_BRIDGE_JAVA_ENV_H_
#define TBJAVA_BRIDGE_JAVA_ENV_H_

#include <jni.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "bridge/tbjava.h"
#include "foundation/object.h"

// One loaded Java service: a URL class loader of its own over the service's
// location and the jar files beside it, and one instance of the service
// class, both held as global references so that any host thread can use
// them.
// Thread-safe once loaded: RunMethod and DoRender may run on many threads at
// once; their method caches are read and replaced under cacheLock as one
// unit. LoadClass and UnLoadClass must not overlap any other call.
class TbJavaEnv {
 public:
  TbJavaEnv();
  // Unloads (UnLoadClass) when a VM exists; otherwise abandons the
  // references.
  virtual ~TbJavaEnv();
  TbJavaEnv(const TbJavaEnv&) = delete;
  TbJavaEnv& operator=(const TbJavaEnv&) = delete;

  // Loads `className` (dotted, fully qualified) through a new loader over
  // `location` (a directory ending in "/" or a jar path) and the jars beside
  // it, and makes an instance with the constructor that takes no arguments.
  // Whatever the object held before is released first. 1 on success; 0
  // otherwise, with nothing held and no Java exception pending.
  int LoadClass(std::string location, std::string className);

  // Releases the instance and the loader; the loader is closed, so its jar
  // files are released at once.
  void UnLoadClass();

  // Calls the method `name` without arguments ("()Z" when booleanResult,
  // else "()I"), an instance method or else a static one; "main" and "Main"
  // stand for each other. While it runs, the service's loader is the calling
  // thread's context class loader. 1 when the method returned the success
  // value (1 or true when successIsOne, else 0) without an exception.
  int RunMethod(std::string name, bool booleanResult);

  // Renders through the service's Render method.
  bool DoRender(TbRendererInt* renderer);

  // Objects alive in the process, for leak checks.
  static int Live();

  jobject classLoader;   // global reference to the URLClassLoader, or null
  jobject serviceObject;  // global reference to the instance, or null
  jmethodID methodId;     // the method RunMethod resolved last, or null
  jmethodID findClassId;  // URLClassLoader.findClass, set by LoadClass
  jmethodID renderId;     // Render, once found
  std::string methodName;  // the name under which methodId was resolved
  bool methodIsStatic;
  bool successIsOne;

 private:
  // The cached method for `name`, if it is the one cached.
  bool CachedMethod(const std::string& name, bool boolean_result, jmethodID* id,
                    bool* is_static);
  void CacheMethod(const std::string& name, bool boolean_result, jmethodID id, bool is_static);

  bool methodIsBoolean_;  // the result kind of the cached method
  TbMutex cacheLock_;     // guards the method cache and renderId
  static std::atomic<int> live_;
};

// The registry of loaded services by name (exact, case-sensitive). One
// instance, EnvList. It owns the services; a service removed or replaced
// while commands still use it lives on until the last of them lets go.
// Thread-safe: each operation takes the registry's lock for the map only; no
// service is destroyed, and no Java code runs, while it is held.
class TbJavaEnvList : public TbObject {
 public:
  TbJavaEnvList();
  // Destroys the map only: shutdown empties the registry first.
  virtual ~TbJavaEnvList();

  // The service registered under `name`, or null. The pointer stays valid
  // only while nothing removes the service; Find keeps it alive.
  TbJavaEnv* GetJavaEnv(std::string name);
  // The service registered under `name`, kept alive by the result, or null.
  std::shared_ptr<TbJavaEnv> Find(const std::string& name);
  // Registers `env` under `name`, taking ownership; a different service
  // registered there before is released.
  void AddJavaEnv(std::string name, TbJavaEnv* env);
  // Releases the service registered under `name`, if any.
  void RemoveJavaEnv(std::string name);
  // Releases every service.
  void RemoveAll();
  size_t Count();

 private:
  std::map<std::string, std::shared_ptr<TbJavaEnv>> services_;
};

extern TbJavaEnvList EnvList;

#endif  // TBJAVA_BRIDGE_JAVA_ENV_H_
