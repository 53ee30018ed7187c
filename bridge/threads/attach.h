// Attachment of host threads to the Java VM: the attach and detach
// wrappers, keep-attached mode, and the end of a thread's use of the library
// when its outermost call returns.
//
// A thread that the host attached itself stays attached: the library never
// detaches it (but for TbDetachThread). A thread that the library attached
// is named "tbjava-host-<thread id>" in Java and detached when its outermost
// call returns, unless threads are kept attached: then it stays attached as
// a daemon thread until it ends (thread_state.h) or calls TbDetachThread.

#ifndef TBJAVA_BRIDGE_THREADS_ATTACH_H_
#define TBJAVA_BRIDGE_THREADS_ATTACH_H_

#include <jni.h>

#include <string>

#include "bridge/base/java_vm.h"
#include "bridge/threads/thread_locals.h"
#include "bridge/threads/thread_state.h"

// Attaches the calling thread to the VM (a no-op when it is attached) and
// stores its environment in *env. A thread that the library attaches is
// recorded as the library's. Inside an entry-point call, an attached thread
// first drops its ThreadLocal entries of loaders destroyed since it last
// looked (thread_locals.h). Prints a framed message when the VM refuses.
// False when there is no VM, env is null, or the attach failed.
// REQUIRES: *env is null on entry.
bool MyAttachCurrentThread(JNIEnv** env);

// MyAttachCurrentThread for an entry-point call of the thread whose state
// is `state`, inline for a thread that is attached.
// REQUIRES: `state` is the calling thread's; *env is null on entry.
inline bool TbAttachInCall(TbThreadState* state, JNIEnv** env) {
  JavaVM* vm = jvm;
  if (vm != nullptr && vm->GetEnv(reinterpret_cast<void**>(env), kTbJniVersion) == JNI_OK &&
      *env != nullptr) {
    state->used_vm = true;
    TbDropThreadLocalsIfDue(*env, state);
    return true;
  }
  *env = nullptr;
  return MyAttachCurrentThread(env);
}

// Detaches the calling thread from the VM, if there is one.
void MyDetachCurrentThread();

// Keep-attached mode, set by TbInitJava from -Dtbjava.keepAttached=true.
// REQUIRES: TbSetKeepAttached only while no other entry point runs.
void TbSetKeepAttached(bool keep);
bool TbKeepsThreadsAttached();

// The end of the thread's outermost call (or of its last push outside any
// call): detaches the thread when the library attached it (and does not keep
// threads attached) or when TbDetachThread asked for it, releasing its
// context; otherwise parks the context and has a pending exception printed
// and cleared, as a detach would. Does nothing while pushes made outside
// any call are still open, or when the call did not reach the VM.
void TbDetachOrPark(TbThreadState* state);
// The same for a call that knows what the end needs of the VM: `env` (or
// null) is the thread's environment in this call, and `settled` says that
// the call left no exception pending, so that a thread that stays attached
// need not look for one.
void TbDetachOrPark(TbThreadState* state, JNIEnv* env, bool settled);

namespace tb_attach {
// What TbKeepsThreadsAttached returns; written only by TbSetKeepAttached.
extern bool keep_attached;
}  // namespace tb_attach

// TbDetachOrPark(state, env, settled) for the end of an outermost call,
// inline where the thread stays attached and the call left nothing to do:
// no exception pending, no push open, no detach asked for.
inline void TbEndOutermostCall(TbThreadState* state, JNIEnv* env, bool settled) {
  TbJavaInt* open = state->LiveContext();
  if (settled && state->used_vm && !state->detach_requested &&
      (!state->owns_attachment || tb_attach::keep_attached) &&
      (open == nullptr || open->depth == 0)) {
    state->used_vm = false;
    if (open != nullptr) open->Reset();
    return;
  }
  TbDetachOrPark(state, env, settled);
}

// Why the calling thread has no environment: no VM, or the attach failed.
std::string TbNoEnvironmentReason();

#endif  // TBJAVA_BRIDGE_THREADS_ATTACH_H_
