// Paths of references from the Java VM's roots to objects that should have
// been collected, found with one walk of the heap through JVMTI. Used by the
// late leak check, never on the way of a call: the VM stops for the walk.

#ifndef TBJAVA_BRIDGE_SERVICES_HEAP_PATHS_H_
#define TBJAVA_BRIDGE_SERVICES_HEAP_PATHS_H_

#include <jni.h>

#include <string>
#include <vector>

// For each referent of `references` (an array of java.lang.ref.Reference, so
// that the caller keeps none of them reachable itself), the path from a GC
// root to it, one line such as
//   static field tbtest.Probe.pinned -> java.util.ArrayList.elementData -> [0]
//       = an instance of PinsItself
// A path ends at the first object that the referent itself (a class loader)
// defined, or at the referent; it goes through a soft or weak reference only
// when there is no strong path, and says so. "" for a referent that is gone
// or that no root reaches. Empty when the VM offers no heap walk. Up to
// `max_links` links are shown, the first and the last ones of a longer path.
// REQUIRES: the thread is attached; no exception is pending. Thread-safe
// (each call has a JVMTI environment of its own); may take long on a large
// heap.
std::vector<std::string> TbPathsFromRoots(JNIEnv* env, jobjectArray references, size_t max_links);

#endif  // TBJAVA_BRIDGE_SERVICES_HEAP_PATHS_H_
