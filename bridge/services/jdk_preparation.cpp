#include "bridge/services/jdk_preparation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bridge/base/java_exception.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/helper_loader.h"
#include "bridge/services/jdk_preparation_class.h"

namespace {

constexpr char kPreparationClass[] = "com/ardenwick/tolbry/start/JdkPreparation";

// Whether the preparation has ended: JdkPreparation.prepared said so, or
// there is nothing to prepare. Never destroyed: a thread of the preparation
// may say so while the process ends.
struct Preparation {
  std::mutex lock;
  std::condition_variable ended;
  bool done = true;  // guarded by lock
  std::atomic<bool> seen_done{true};
};
Preparation& preparation = *new Preparation();

// The preparation's class (a global reference), which keeps the natives
// registered. Written by TbInitJava and TbFreeJava only.
jclass preparation_class = nullptr;

void Begin() {
  std::lock_guard<std::mutex> guard(preparation.lock);
  preparation.done = false;
  preparation.seen_done.store(false, std::memory_order_relaxed);
}

void End() {
  {
    std::lock_guard<std::mutex> guard(preparation.lock);
    preparation.done = true;
    preparation.seen_done.store(true, std::memory_order_release);
  }
  preparation.ended.notify_all();
}

// The process reaper's pool, a private static field of ProcessHandleImpl
// (JNI reads it, initialising the class), or null. The caller owns the
// local reference.
jobject JNICALL ReaperPool(JNIEnv* env, jclass) {
  TbLocalRef<jclass> cls(env, env->FindClass("java/lang/ProcessHandleImpl"));
  jfieldID id = cls ? env->GetStaticFieldID(cls, "processReaperExecutor",
                                            "Ljava/util/concurrent/Executor;")
                    : nullptr;
  jobject pool = id != nullptr ? env->GetStaticObjectField(cls, id) : nullptr;
  env->ExceptionClear();
  return pool;
}

// The preparation ended.
void JNICALL Prepared(JNIEnv*, jclass) {
  try {
    End();
  } catch (...) {
  }
}

}  // namespace

void TbStartJdkPreparation(JNIEnv* env) {
  Begin();
  TbLocalRef<jclass> cls(env, TbDefineHelperClass(env, kPreparationClass, kTbJdkPreparationClass,
                                                  kTbJdkPreparationClassSize));
  const JNINativeMethod natives[] = {
      {const_cast<char*>("reaperPool"), const_cast<char*>("()Ljava/util/concurrent/Executor;"),
       reinterpret_cast<void*>(&ReaperPool)},
      {const_cast<char*>("prepared"), const_cast<char*>("()V"), reinterpret_cast<void*>(&Prepared)},
  };
  jmethodID start = cls ? env->GetStaticMethodID(cls, "start", "()V") : nullptr;
  if (start == nullptr || env->RegisterNatives(cls, natives, 2) != 0) {
    // Nothing began: nothing to wait for.
    TbClearException(env);
    End();
    return;
  }
  preparation_class = static_cast<jclass>(TbNewGlobalRef(env, cls));
  // The part that ran here, when no thread could be started, ended already.
  env->CallStaticVoidMethod(cls, start);
  if (TbClearException(env)) End();
}

void TbAwaitJdkPreparation() {
  if (preparation.seen_done.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> guard(preparation.lock);
  preparation.ended.wait(guard, [] { return preparation.done; });
}

bool TbAwaitJdkPreparationUntil(std::chrono::steady_clock::time_point deadline) {
  if (preparation.seen_done.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> guard(preparation.lock);
  return preparation.ended.wait_until(guard, deadline, [] { return preparation.done; });
}

void TbFreeJdkPreparation(JNIEnv* env) {
  if (env != nullptr) TbDeleteGlobalRef(env, preparation_class);
  preparation_class = nullptr;
}
