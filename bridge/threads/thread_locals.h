// ThreadLocal entries that destroyed class loaders left on threads that live
// on. A thread that the library keeps attached, or that the host attached
// itself, runs the Java code of many services over its life; a ThreadLocal
// value of a destroyed service's classes would keep the service's loader, and
// every class of it, alive for as long as the thread lives.
//
// A destroyed loader is recorded (weakly) with how reports name its owner,
// and TbLoaderGeneration (thread_state.h) moves on. The destroying thread
// drops its own entries at once; every other thread drops them at its next
// entry into the VM inside an entry-point call (MyAttachCurrentThread,
// attach.h), before any Java code runs there. An entry goes when a destroyed
// loader is in the chain of class loaders (a loader and its parents) of its
// key's class (the ThreadLocal's) or its value's class, or, for a value that
// is a class loader or a class, of that loader or of the class's loader. Each
// removal is reported through the message channel with the key's and the
// value's classes. A value that only holds such objects (a JDK collection of
// them) is not looked into.
//
// No other thread's entries are touched: a ThreadLocal map belongs to its
// thread, and a thread outside every entry point may still run Java code of
// the host's own. A thread that never enters the library again keeps its
// entries until it ends or is detached, when the JDK drops them with the
// Java thread.

#ifndef TBJAVA_BRIDGE_THREADS_THREAD_LOCALS_H_
#define TBJAVA_BRIDGE_THREADS_THREAD_LOCALS_H_

#include <jni.h>

#include <atomic>
#include <string>
#include <vector>

#include "bridge/threads/thread_state.h"

// Finds, once per VM, the JDK fields and methods the drops read; forgets them
// and every record again before the VM goes. Without them nothing is dropped.
// REQUIRES: only TbInitJava and TbFreeJava call these.
void TbLoadThreadLocalDrops(JNIEnv* env);
void TbFreeThreadLocalDrops(JNIEnv* env);

// A class loader that is destroyed, and how reports name its owner
// ("Service "NAME" (CLASS)").
struct TbDestroyedLoader {
  jobject loader;
  std::string label;
};

// Records `loaders` as destroyed, so that every thread drops their entries,
// and drops the calling thread's at once when it is inside an entry-point
// call. Thread-safe. REQUIRES: the thread is attached; no exception is
// pending.
void TbDropThreadLocalsOf(JNIEnv* env, const std::vector<TbDestroyedLoader>& loaders);

// The check of every entry into the VM: when loaders were destroyed since the
// thread last looked and it is inside an entry-point call, drops its entries
// of them. A pending exception stays pending. When nothing was destroyed it
// costs a load and a compare.
void TbDropDueThreadLocals(JNIEnv* env, TbThreadState* state);
inline void TbDropThreadLocalsIfDue(JNIEnv* env, TbThreadState* state) {
  if (state->loader_generation != TbLoaderGeneration.value.load(std::memory_order_acquire) &&
      state->calls > 0) {
    TbDropDueThreadLocals(env, state);
  }
}

#endif  // TBJAVA_BRIDGE_THREADS_THREAD_LOCALS_H_
