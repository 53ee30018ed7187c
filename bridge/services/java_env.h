// One loaded Java service: its class loader and instance, and the calls into
// it.

#ifndef TBJAVA_BRIDGE_SERVICES_JAVA_ENV_H_
#define TBJAVA_BRIDGE_SERVICES_JAVA_ENV_H_

#include <jni.h>

#include <atomic>
#include <string>
#include <string_view>

#include "tbjava/tbjava.h"
#include "bridge/services/method_cache.h"
#include "bridge/services/metrics.h"
#include "bridge/services/service_contract.h"
#include "foundation/object.h"

struct TbRenderResponse;  // bridge/threads/thread_state.h

// One loaded Java service: a URL class loader of its own over the service's
// location and the jar files beside it, and one instance of the service
// class, both held as global references so that any host thread can use
// them.
// Thread-safe once loaded: RunMethod and DoRender may run on many threads at
// once; the methods they call are resolved once into the service's method
// cache and then read without a lock. LoadClass and UnLoadClass must not
// overlap any other call.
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
  // otherwise, with nothing held and no Java exception pending, and the
  // reason naming the Java home's problem when there is one
  // (TbSetJavaHomeProblem).
  int LoadClass(std::string location, std::string className);

  // Releases the instance and the loader; the loader is closed, so its jar
  // files are released at once. A service (BecomeService) first has its
  // drivers deregistered and what it left behind reported, unless that was
  // done already for a batch (TbReportServicesLeftovers).
  void UnLoadClass();

  // Calls the method `name` without arguments ("()Z" when booleanResult,
  // else "()I"), an instance method or else a static one; "main" and "Main"
  // stand for each other. While it runs, the service's loader is the calling
  // thread's context class loader. 1 when the method returned the success
  // value (1 or true when successIsOne, else 0) without an exception.
  int RunMethod(std::string name, bool booleanResult);
  int Run(std::string_view name, bool boolean_result);
  // Run on a thread that is attached, with its environment `env`. Leaves no
  // exception pending.
  int Run(JNIEnv* env, std::string_view name, bool boolean_result);
  // Run(env, "Command", true), inline once the method has its own class.
  int RunCommand(JNIEnv* env);

  // Renders through the service's Render method.
  bool DoRender(TbRendererInt* renderer);
  // The same on a thread that is attached, with its environment `env`;
  // *settled (when not null) says whether the render left no exception
  // pending. The texts read from Java pass through `scratch`, whose memory
  // the caller may keep from render to render. `response` (when not null)
  // takes what the Render sets of the host's answer: its tbrend object is
  // named there while Render runs, and a Render that throws leaves it empty.
  // REQUIRES: `response` was cleared for this render.
  bool DoRender(JNIEnv* env, TbRendererInt* renderer, bool* settled, std::string* scratch,
                TbRenderResponse* response);

  // The loaded class against the service contract (service_contract.h):
  // what it offers of Init, Command, Exit and Render, and why TB_INIT_SERVICE
  // refuses it, if it does.
  TbContract Contract();

  // Makes the loaded object the service `name`: the JDBC drivers of its jars
  // are loaded now, and when it is unloaded its drivers are deregistered and
  // what it left behind is reported. REQUIRES: loaded.
  void BecomeService(const std::string& name);

  // The figures the object's calls count in (metrics.h): set before
  // LoadClass, so that the loader knows them before any of its code runs;
  // null for none.
  void UseRecord(TbCallRecord* record) { record_ = record; }
  TbCallRecord* Record() const { return record_; }

  // How reports name the service: "Service "NAME" (CLASS)"; empty for an
  // object that is no service.
  std::string ServiceLabel() const;
  // Notes that the service's leftovers were reported (for a batch).
  void MarkReported() { reported_ = true; }

  // Objects alive in the process, for leak checks.
  static int Live();

  jobject classLoader;   // global reference to the service's class loader, or null
  jobject serviceObject;  // global reference to the instance, or null
  // The method that RunMethod resolved last, under the name finally used,
  // for hosts that look; the calls use the method cache. Written under
  // record_lock_.
  jmethodID methodId;
  jmethodID findClassId;  // the loader's findClass, set by LoadClass
  jmethodID renderId;     // Render, once found; read and written atomically
  std::string methodName;
  bool methodIsStatic;
  bool successIsOne;

 private:
  // The cached entry for `name` and `kind`, resolved now if need be; null
  // (with the reason set) when the class has no such method.
  const TbMethodCache::Entry* Method(JNIEnv* env, std::string_view name, TbMethodKind kind);
  // DoRender after its SetError("").
  bool Render(JNIEnv* env, TbRendererInt* renderer, bool* settled, std::string* scratch,
              TbRenderResponse* response);
  // The failure of a call of `method` that returned `value`, or threw: the
  // reason set, the exception cleared. Returns 0.
  int Failed(JNIEnv* env, const TbMethodCache::Entry& method, jint value, bool boolean_result);
  // Why `name` was not found on `cls`, with a hint at the usual mistakes.
  std::string MissingMethodReason(JNIEnv* env, jclass cls, const std::string& name,
                                  bool boolean_result) const;

  // LoadClass but for the Java home's problem.
  int Load(std::string location, std::string className);

  // Lets go of the loader: closes it and deletes its reference, after it
  // is remembered for reports and for loads that must wait until its native
  // libraries are unloaded (departed_loaders.h). REQUIRES: classLoader is
  // set; no exception is pending.
  void ReleaseLoader(JNIEnv* env);

  TbMethodCache methods_;
  // The entry of the boolean Command once it has its own class, for
  // RunCommand; set once, cleared by UnLoadClass.
  std::atomic<const TbMethodCache::Entry*> command_{nullptr};
  // The figures the calls count in: read by every call, beside command_.
  TbCallRecord* record_ = nullptr;  // lives as long as the process
  // The entry of Render once it is resolved; set once, cleared by
  // UnLoadClass.
  std::atomic<const TbMethodCache::Entry*> render_{nullptr};
  std::string className_;    // the class that LoadClass was asked for, for reasons
  std::string location_;     // where LoadClass was asked to look for it
  std::string serviceName_;  // set by BecomeService; empty for a direct run
  bool reported_ = false;    // leftovers reported by a batch
  bool counted_ = false;     // counted among the record's instances
  TbMutex record_lock_;      // guards methodId, methodName, methodIsStatic
  static std::atomic<int> live_;
};

// What is wrong with the Java home of the VM, which every later failure of
// a load names ("the Java home /x is unusable: ..."); "" for nothing.
// REQUIRES: only TbInitJava and TbFreeJava call it.
void TbSetJavaHomeProblem(const std::string& problem);

inline int TbJavaEnv::RunCommand(JNIEnv* env) {
  const TbMethodCache::Entry* method = command_.load(std::memory_order_acquire);
  if (method == nullptr) return Run(env, "Command", true);
  const jboolean value = TbCallDirect(env, method->direct);
  if (!env->ExceptionCheck() && (successIsOne ? value == 1 : value == 0)) return 1;
  return Failed(env, *method, value, true);
}

#endif  // TBJAVA_BRIDGE_SERVICES_JAVA_ENV_H_
