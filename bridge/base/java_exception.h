// Java exceptions as texts for reasons and reports.

#ifndef TBJAVA_BRIDGE_BASE_JAVA_EXCEPTION_H_
#define TBJAVA_BRIDGE_BASE_JAVA_EXCEPTION_H_

#include <jni.h>

#include <string>

// The most lines of a stack trace that a reason carries.
constexpr int kTbTraceLines = 30;

// What the names of the classes through which the library calls services'
// methods hold (services/service_calls.h), so that their frames can be left
// out of what a stack trace says about a failure.
constexpr char kTbServiceCallMark[] = "$$TbjavaCall";

// The text of a Java exception: its first line (Throwable.toString()) and,
// with `trace_lines` above 0, that many lines of its stack trace at most,
// without the frames of the library's own call helper and call classes. "a Java exception"
// when even that cannot be had. Leaves no exception pending.
std::string TbDescribeThrowable(JNIEnv* env, jthrowable throwable, int trace_lines);

// `what`, a space, then the pending exception as TbDescribeThrowable gives
// it with kTbTraceLines lines. The exception is cleared.
// REQUIRES: an exception is pending.
std::string TbPendingExceptionText(JNIEnv* env, const std::string& what);

// True when the pending Java exception is an instance of `class_name`; the
// exception stays pending. REQUIRES: an exception is pending.
bool TbPendingIs(JNIEnv* env, const char* class_name);

#endif  // TBJAVA_BRIDGE_BASE_JAVA_EXCEPTION_H_
