// What tbhost asks the Java VM itself, through JNI on the VM that the library
// started (its exported `jvm`), and what it reads of the process: the
// figures of a reload run.

#ifndef TBJAVA_HOST_JAVA_PROBE_H_
#define TBJAVA_HOST_JAVA_PROBE_H_

#include <jni.h>

namespace tbhost {

// Each of these attaches the calling thread for the call when it is not
// attached already, and detaches it again.
// REQUIRES: `vm` is a running VM; no other thread calls into the library on
// this thread's behalf meanwhile.

// The number of classes the VM has loaded now, after full collections
// (System.gc(), twice, so that what the first one let go of is gone too)
// when `collect` is true; -1 when the VM cannot tell.
long LoadedClasses(JavaVM* vm, bool collect);

// The class loaders of services that are alive: the instances of the
// library's service loader class (kServiceLoaderClass) after full
// collections, counted in the VM's heap histogram (the diagnostic command
// GC.class_histogram, which collects once more first). A loader that only
// weak references reach is not counted; one that a soft reference reaches
// is. -1 when the VM cannot tell.
long LiveServiceLoaders(JavaVM* vm);

// The class of every service's loader, as the heap histogram names it.
constexpr char kServiceLoaderClass[] = "com.ardenwick.tolbry.ServiceClassLoader";

// The number of open file descriptors of the process (entries of
// /proc/self/fd), the one that lists them not counted; -1 when unknown.
long OpenDescriptors();

}  // namespace tbhost

#endif  // TBJAVA_HOST_JAVA_PROBE_H_
