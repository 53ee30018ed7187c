// What tbhost asks the Java VM itself, through JNI on the VM that the library
// started (its exported `jvm`), and what it reads of the process: the
// figures of a reload run.

#ifndef TBJAVA_HOST_JAVA_PROBE_H_
#define TBJAVA_HOST_JAVA_PROBE_H_

#include <jni.h>

namespace tbhost {

// Runs full collections (System.gc(), twice, so that what the first one let
// go of is gone too) and returns the number of classes the VM has loaded
// now; -1 when the VM cannot tell. The calling thread is attached for the
// call when it is not attached already, and detached again.
// REQUIRES: `vm` is a running VM; no other thread calls into the library
// on this thread's behalf meanwhile.
long LoadedClassesAfterGc(JavaVM* vm);

// The number of open file descriptors of the process (entries of
// /proc/self/fd), the one that lists them not counted; -1 when unknown.
long OpenDescriptors();

}  // namespace tbhost

#endif  // TBJAVA_HOST_JAVA_PROBE_H_
