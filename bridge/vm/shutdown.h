// What TbFreeJava waits for before it destroys the VM, and what it reports
// when it gives up: the calls still inside the library, and the threads
// that are no daemons (DestroyJavaVM waits for each of them without a
// bound). Both are waited for only until one deadline; then each is named
// through the library's message channel with the first frames of its Java
// stack, and TbFreeJava leaves the VM running.
//
// The Java side is a helper class of the archive (ShutdownReport); without
// it the calls are named without their stacks and the threads are not
// waited for.

#ifndef TBJAVA_BRIDGE_VM_SHUTDOWN_H_
#define TBJAVA_BRIDGE_VM_SHUTDOWN_H_

#include <jni.h>

#include <chrono>
#include <cstddef>

#include "bridge/threads/thread_state.h"

using TbShutdownClock = std::chrono::steady_clock;

// Looks up the archive's helper, once per VM. Never fails.
void LoadShutdownReport(JNIEnv* env);
// Forgets it again before the VM goes.
void FreeShutdownReport(JNIEnv* env);

// Reports each call still open on a thread other than `self` (what it is,
// its service, its thread, the first frames of its Java stack), after a wait
// of `waited_ms`. Returns how many there are. `env` may be null: the stacks
// are left out then.
size_t TbReportOpenCalls(JNIEnv* env, const TbThreadState* self, long waited_ms);

// Waits until no thread but the calling one and daemons is alive, at most
// until `deadline`, then reports each one still alive (its name, the
// service whose class loader it holds, its first frames) as waited for
// since `begin`. Returns how many are left; -1 when it cannot tell (no
// helper). REQUIRES: the services are destroyed (their loaders remembered,
// departed_loaders.h); `env` is the calling thread's.
int TbAwaitLastThreads(JNIEnv* env, TbShutdownClock::time_point begin,
                       TbShutdownClock::time_point deadline);

#endif  // TBJAVA_BRIDGE_VM_SHUTDOWN_H_
