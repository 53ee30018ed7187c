// Why an entry-point call failed, per thread.
//
// TbInitJava, TbsCommand, TbsRender, TbReplaceService, TbRunMethod and
// TbCheckService empty the calling thread's reason on entry and leave it
// empty when they succeed; every path on which they fail sets one line that
// names what failed and with what, followed by the Java stack trace when the
// failure is a Java exception.
// Within one call the first reason set wins (it is the innermost cause); a
// call nested in another (a host callback) has reasons of its own, which the
// outer call replaces when it fails afterwards.

#ifndef TBJAVA_BRIDGE_THREADS_REASONS_H_
#define TBJAVA_BRIDGE_THREADS_REASONS_H_

#include <jni.h>

#include <string>

#include "bridge/base/java_exception.h"
#include "bridge/threads/thread_state.h"

// What kind of failure a reason tells of, for the figures of the calls
// (call_stats.h): the service's method returned false, threw, or is
// missing; no service (or no class) was found; or something else, the
// library's own failure to make the call. Kept beside the reason, and
// meaningful only while the reason is set.
enum class TbCause : uint8_t { kOther, kReturnedFalse, kThrew, kNotFound, kMethodMissing };

// Empties the calling thread's reason: the entry of a call. Inline.
TB_EXPORTED_INLINE void TbClearReason() {
  if (TbThreadState* state = TbThreadStateIfAny()) state->last_error.clear();
}

// Sets the reason of the calling thread's current call unless it has one,
// with the kind of failure it tells of (kOther when none is given).
// Returns 0, the failure result, so that a failure path reads
// `return TbFail(...)`.
int TbFail(const std::string& reason);
int TbFail(TbCause cause, const std::string& reason);

// Fails with `what` and the Java exception pending on `env`, which is
// cleared. Returns 0. REQUIRES: an exception is pending.
TB_EXPORTED_INLINE int TbFailWithException(JNIEnv* env, const std::string& what) {
  return TbFail(TbPendingExceptionText(env, what));
}
inline int TbFailWithException(JNIEnv* env, TbCause cause, const std::string& what) {
  return TbFail(cause, TbPendingExceptionText(env, what));
}

// The kind of failure of the reason that the calling thread's current call
// (or a call nested in it) set; kOther when it set none.
TbCause TbFailureCause();

// Sets the reason "`what` failed: `why`" (and nothing when no memory is
// left for it). Returns 0. Never throws.
int TbFailedWith(const char* what, const char* why) noexcept;

// Ends an entry point: a success empties the reason. Returns `result`.
// Inline.
TB_EXPORTED_INLINE int TbEndCall(int result) {
  if (result == 1) TbClearReason();
  return result;
}

// Leaves `note` as the reason of a call that succeeded with something to
// say (TbInitJava: a VM ran already with other settings, its Java home is
// unusable). Never throws.
void TbSetNote(const std::string& note) noexcept;

// Adds " (`addition`)" to the end of the first line of the calling
// thread's reason, when it has one. Never throws.
void TbAddToReason(const std::string& addition) noexcept;

extern "C" {
// Why the calling thread's last call of TbInitJava, TbsCommand, TbsRender,
// TbRunMethod, TbCheckService or TbDumpThreads failed; "" after a success,
// but for the notes of a TbInitJava that succeeded (TbSetNote). Valid until
// the thread's next call of the library.
const char* TbGetLastError();
}

#endif  // TBJAVA_BRIDGE_THREADS_REASONS_H_
