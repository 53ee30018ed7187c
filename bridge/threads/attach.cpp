#include "bridge/threads/attach.h"

#include <cxxabi.h>

#include "bridge/base/java_vm.h"
#include "bridge/base/messages.h"
#include "bridge/threads/thread_locals.h"

namespace tb_attach {
// Written only by TbInitJava, which overlaps no other entry point.
bool keep_attached = false;
}  // namespace tb_attach

using tb_attach::keep_attached;

namespace {

// Attaches the calling thread, whose state is `state`, as the library's,
// named after its id in the system (so that shutdown's report finds its
// Java stack): a plain thread, or a daemon thread when threads are kept
// attached.
jint AttachThread(JavaVM* vm, TbThreadState* state, JNIEnv** env, bool daemon) {
  JavaVMAttachArgs args;
  args.version = kTbJniVersion;
  args.name = state->java_name;
  args.group = nullptr;
  return daemon ? vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(env), &args)
                : vm->AttachCurrentThread(reinterpret_cast<void**>(env), &args);
}

}  // namespace

bool MyAttachCurrentThread(JNIEnv** env) {
  JavaVM* vm = jvm;
  if (vm == nullptr || env == nullptr) return false;
  if (vm->GetEnv(reinterpret_cast<void**>(env), kTbJniVersion) == JNI_OK && *env != nullptr) {
    if (TbThreadState* state = TbThreadStateIfAny()) {
      state->used_vm = true;
      TbDropThreadLocalsIfDue(*env, state);
    }
    return true;
  }
  *env = nullptr;
  // Without a state the attachment could never be undone.
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return false;
  // A new Java thread has no ThreadLocal entries of loaders destroyed so far.
  const uint64_t loader_generation = TbLoaderGeneration.value.load(std::memory_order_acquire);
  const bool daemon = keep_attached;
  bool ok = true;
  try {
    if (AttachThread(vm, state, env, daemon) != JNI_OK) {
      PrintFramedMessage("Error in AttachCurrentThread");
      ok = false;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PrintFramedMessage("Exception in AttachCurrentThread");
    ok = false;
  }
  if (*env == nullptr) {
    PrintFramedMessage("Null environment returned by AttachCurrentThread");
    ok = false;
  }
  if (ok) {
    state->owns_attachment = true;
    state->daemon = daemon;
    state->attachment_vm = TbVmGeneration();
    state->loader_generation = loader_generation;
    state->used_vm = true;
  }
  return ok;
}

void MyDetachCurrentThread() {
  if (jvm == nullptr) return;
  try {
    jvm->DetachCurrentThread();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PrintFramedMessage("Exception in DetachCurrentThread");
  }
  if (TbThreadState* state = TbThreadStateIfAny()) state->owns_attachment = false;
}

void TbSetKeepAttached(bool keep) { keep_attached = keep; }

bool TbKeepsThreadsAttached() { return keep_attached; }

void TbDetachOrPark(TbThreadState* state) { TbDetachOrPark(state, nullptr, false); }

void TbDetachOrPark(TbThreadState* state, JNIEnv* env, bool settled) {
  if (!state->used_vm && !state->detach_requested) return;
  // Pushes made outside any entry point go on after the outermost call.
  TbJavaInt* open = state->LiveContext();
  if (open != nullptr && open->depth > 0) return;
  state->used_vm = false;
  const bool detach = state->detach_requested || (state->owns_attachment && !keep_attached);
  if (!detach) {
    // What a detach would print and clear, a thread that stays attached
    // prints and clears now, so that no exception outlives the call.
    if (!settled) {
      if (env == nullptr) env = TbAttachedEnv();
      if (env != nullptr && env->ExceptionCheck()) env->ExceptionDescribe();
    }
    if (TbJavaInt* context = state->LiveContext()) context->Reset();
    return;
  }
  state->detach_requested = false;
  state->ReleaseContext();
  MyDetachCurrentThread();
}

std::string TbNoEnvironmentReason() {
  return jvm == nullptr ? "no Java VM is running (TbInitJava has not succeeded)"
                        : "the thread cannot be attached to the Java VM";
}
