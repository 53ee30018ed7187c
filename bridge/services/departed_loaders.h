// What the library remembers of the class loaders of destroyed services
// until they are collected: how reports name them, and the native libraries
// they loaded.
//
// The JDK lets one class loader at a time have a native library loaded; it
// refuses the library to another loader ("already loaded in another
// classloader") until the first one has been collected and the JDK's cleaner
// has unloaded the library. A service that loaded one holds up its own next
// initialisation until then, and nothing collects its loader by itself
// soon. So a load of a class waits, a bounded time, with a few collections,
// until the loaders of destroyed services that loaded native libraries are
// gone; when one that would load the same code (same location or class) is
// still alive then, the load fails with a reason that names the library and
// what holds the loader.
//
// Thread-safe. The registry's lock is held only to copy or change its list,
// never while Java code runs.

#ifndef TBJAVA_BRIDGE_SERVICES_DEPARTED_LOADERS_H_
#define TBJAVA_BRIDGE_SERVICES_DEPARTED_LOADERS_H_

#include <jni.h>

#include <string>

// Looks up, once per VM, what the JDK keeps of native libraries and the
// archive's helper. Never fails: without them loaders are remembered for
// their names only. `timeout_ms` bounds each wait of a load.
void LoadDepartedLoaders(JNIEnv* env, int timeout_ms);
// Forgets every loader and the lookups, before the VM goes.
void FreeDepartedLoaders(JNIEnv* env);

// Remembers `loader`, which is let go now: always when `always` (a
// service's), else only when it has native libraries loaded. `label` names
// it in reports ("Service "notes" (my.Notes)"); `location` and `class_name`
// are what it was made for. Without memory it remembers nothing. REQUIRES:
// the thread is attached, no exception is pending, and the caller still
// holds the loader.
void TbRememberDepartedLoader(JNIEnv* env, jobject loader, const std::string& label,
                              const std::string& location, const std::string& class_name,
                              bool always);

// Before a loader is made for `class_name` at `location`: waits until every
// remembered loader that loaded native libraries is collected and its
// libraries unloaded, at most the time limit, with at most five
// collections. A loader that outlives a wait is not waited for again by
// other loads, but by every load of its own location or class, which then
// fails. "" when the load may go on, else why it may not.
// REQUIRES: the thread is attached; no exception is pending.
std::string TbAwaitNativeLibraries(JNIEnv* env, const std::string& location,
                                   const std::string& class_name);

// When the calling thread's reason is the JDK's refusal of a native library
// that a remembered loader still has loaded, replaces it with one that says
// so and names what holds that loader. REQUIRES: the thread is attached; no
// exception is pending.
void TbExplainNativeLibraryRefusal(JNIEnv* env);

// The remembered loaders that are still alive, in *loaders (a
// ClassLoader[]), and their labels, in *labels (a String[] of the same
// length): local references the caller owns. False (no exception left
// pending) when the VM cannot make them.
bool TbLiveDepartedLoaders(JNIEnv* env, jobjectArray* loaders, jobjectArray* labels);

#endif  // TBJAVA_BRIDGE_SERVICES_DEPARTED_LOADERS_H_
