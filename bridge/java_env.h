// Loaded Java services: one service's class loader and instance, and the
// registry of the services that the host has initialised.

#ifndef TBJAVA_BRIDGE_JAVA_ENV_H_
#define TBJAVA_BRIDGE_JAVA_ENV_H_

#include <jni.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/tbjava.h"
#include "bridge/thread_state.h"
#include "foundation/object.h"

// One loaded Java service: a URL class loader of its own over the service's
// location and the jar files beside it, and one instance of the service
// class, both held as global references so that any host thread can use
// them.
// Thread-safe once loaded: RunMethod and DoRender may run on many threads at
// once. The boolean methods Init, Command and Exit and the Render method are
// resolved once and then read without any lock (a loaded class's methods do
// not change); the cache of other methods is read and replaced under
// cacheLock_ as one unit. LoadClass and UnLoadClass must not overlap any
// other call.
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

  // Makes the loaded object the service `name`: the JDBC drivers of its jars
  // are loaded now, and when it is unloaded its drivers are deregistered and
  // what it left behind is reported. REQUIRES: loaded.
  void BecomeService(const std::string& name);

  // Objects alive in the process, for leak checks.
  static int Live();

  jobject classLoader;   // global reference to the URLClassLoader, or null
  jobject serviceObject;  // global reference to the instance, or null
  jmethodID methodId;     // the method RunMethod resolved last, or null
  jmethodID findClassId;  // URLClassLoader.findClass, set by LoadClass
  jmethodID renderId;     // Render, once found; read and written atomically
  std::string methodName;  // the name under which methodId was resolved
  bool methodIsStatic;
  bool successIsOne;

 private:
  // The cached method for `name`, if it is the one cached.
  bool CachedMethod(const std::string& name, bool boolean_result, jmethodID* id,
                    bool* is_static);
  void CacheMethod(const std::string& name, bool boolean_result, jmethodID id, bool is_static);

  // A method resolved once for the life of the loaded class.
  struct FixedMethod {
    std::atomic<jmethodID> id{nullptr};  // written after is_static and handle
    std::atomic<bool> is_static{false};
    std::atomic<jobject> handle{nullptr};  // global reference to its call handle, or null
  };
  // The slot of Init, Command or Exit as boolean methods; null for others.
  FixedMethod* FixedSlot(const std::string& name, bool boolean_result);
  // Makes `made` (a global reference, or null) the handle of `slot` unless
  // another thread published one first; returns the slot's handle.
  static jobject PublishHandle(JNIEnv* env, std::atomic<jobject>& slot, jobject made);
  // Why `name` was not found on `cls`, with a hint at the usual mistakes.
  std::string MissingMethodReason(JNIEnv* env, jclass cls, const std::string& name,
                                  bool boolean_result) const;

  std::string className_;  // the class that LoadClass was asked for, for reasons
  std::string serviceName_;  // set by BecomeService; empty for a direct run
  bool methodIsBoolean_;  // the result kind of the cached method
  TbMutex cacheLock_;     // guards the method cache
  FixedMethod fixed_[3];  // Init, Command, Exit
  std::atomic<jobject> renderHandle_{nullptr};  // global reference, written before renderId
  static std::atomic<int> live_;
};

// The registry of loaded services by name (exact, case-sensitive). One
// instance, EnvList. It owns the services.
// Thread-safe. Lookups take no lock and write nothing shared: they read an
// immutable map that each change replaces as a whole (under the registry's
// lock). A map or service that a change removed is destroyed once no call
// that began before the change is still open (thread_state.h), by the thread
// whose outermost call ends then, or at once when the change is made outside
// any call; destruction runs Java code and never under the lock.
class TbJavaEnvList : public TbObject {
 public:
  TbJavaEnvList();
  // Destroys what is left only when no VM runs: shutdown has emptied the
  // registry; a process that ends with a VM leaves everything alone, since
  // other threads may still be inside the library.
  virtual ~TbJavaEnvList();

  // The service registered under `name`, or null. The pointer stays valid
  // until the calling thread's outermost entry-point call returns; outside
  // any call, until the registry next changes.
  TbJavaEnv* GetJavaEnv(std::string name);
  TbJavaEnv* Find(std::string_view name) const;
  // Registers `env` under `name`, taking ownership; a different service
  // registered there before is removed. False (and `env` destroyed) when no
  // memory could be had for the change.
  bool Register(std::string_view name, TbJavaEnv* env);
  void AddJavaEnv(std::string name, TbJavaEnv* env);
  // Removes the service registered under `name`, if any.
  void RemoveJavaEnv(std::string name);
  // Removes every service; they are destroyed in name order.
  void RemoveAll();
  size_t Count() const;

  // True when removed services or maps wait for their destruction and a try
  // is due. Cheap: read by the end of every outermost call.
  bool HasRetired() const;
  // Destroys what was removed and no call of another thread than `self` can
  // still reach.
  // REQUIRES: the calling thread is attached to the VM and reaches nothing
  // that was removed (its outermost call is ending, or it is in no call).
  void ReclaimRetired(const TbThreadState* self);

 private:
  using Map = std::map<std::string, TbJavaEnv*, std::less<>>;
  struct Retired {
    uint64_t epoch;
    const Map* map;
    std::vector<TbJavaEnv*> services;
  };
  // Publishes `next` in place of the current map and retires the current
  // one with `removed`. REQUIRES: the lock is held.
  void Replace(const Map* next, std::vector<TbJavaEnv*> removed);
  // Reclaims at once when the calling thread is in no call.
  void ReclaimOutsideCalls();

  std::atomic<const Map*> map_;
  // Oldest first; guarded by the lock. Owned, and left alone when the
  // process ends with a VM, as everything the registry holds.
  std::list<Retired>* retired_;
  std::atomic<bool> has_retired_{false};
  std::atomic<int64_t> next_try_ns_{0};  // no try before this time
};

extern TbJavaEnvList EnvList;

#endif  // TBJAVA_BRIDGE_JAVA_ENV_H_
