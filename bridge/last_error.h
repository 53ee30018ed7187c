// Why an entry-point call failed, per thread.
//
// TbInitJava, TbsCommand, TbsRender and TbRunMethod empty the calling
// thread's reason on entry and leave it empty when they succeed; every path
// on which they fail sets one line that names what failed and with what,
// followed by the Java stack trace when the failure is a Java exception.
// Within one call the first reason set wins (it is the innermost cause); a
// call nested in another (a host callback) has reasons of its own, which the
// outer call replaces when it fails afterwards.

#ifndef TBJAVA_BRIDGE_LAST_ERROR_H_
#define TBJAVA_BRIDGE_LAST_ERROR_H_

#include <jni.h>

#include <string>

// Empties the calling thread's reason: the entry of a call.
void TbClearReason();

// Sets the reason of the calling thread's current call unless it has one.
// Returns 0, the failure result, so that a failure path reads
// `return TbFail(...)`.
int TbFail(const std::string& reason);

// The reason for the Java exception pending on `env`: `what`, a space, the
// exception's own text, then its stack trace, cut to kTbTraceLines lines. The
// exception is cleared. Returns 0.
// REQUIRES: an exception is pending.
int TbFailWithException(JNIEnv* env, const std::string& what);
constexpr int kTbTraceLines = 30;

// The text of a Java exception: its first line (Throwable.toString()) and,
// with `trace_lines` above 0, that many lines of its stack trace at most.
// "a Java exception" when even that cannot be had.
std::string TbDescribeThrowable(JNIEnv* env, jthrowable throwable, int trace_lines);

// True when the pending Java exception is an instance of `class_name`; the
// exception stays pending. REQUIRES: an exception is pending.
bool TbPendingIs(JNIEnv* env, const char* class_name);

// Why the calling thread has no environment: no VM, or the attach failed.
std::string TbNoEnvironmentReason();
// Why a call could not begin (its TbCallScope is not ok()).
std::string TbNoCallReason();

// Ends an entry point: a success empties the reason. Returns `result`.
int TbEndCall(int result);

extern "C" {
// Why the calling thread's last call of TbInitJava, TbsCommand, TbsRender or
// TbRunMethod failed; "" after a success. Valid until the thread's next call
// of the library.
const char* TbGetLastError();
}

#endif  // TBJAVA_BRIDGE_LAST_ERROR_H_
