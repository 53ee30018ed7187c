// What a service's class loader is made of, and what is done around it (the
// JDK's facilities that start threads or note a loader on first use are
// prepared with the system class loader when the VM is made:
// jdk_preparation.h). When a service goes,
// its JDBC drivers are deregistered, the JDK's threads, singletons and caches
// that hold its loader are reset or emptied, and what it left behind is
// reported through the library's message channel: drivers that stay
// registered at once; threads, shutdown hooks and descriptors of its files
// that are still there after a grace period, looked at again on a daemon
// thread of the archive's helper; with the leak check, a loader that is never
// freed, with a path from a GC root to it.
//
// Everything here relies on helper classes of the archive; without them the
// service's loader is a plain URLClassLoader and nothing is reported.

#ifndef TBJAVA_BRIDGE_SERVICES_HOUSEKEEPING_H_
#define TBJAVA_BRIDGE_SERVICES_HOUSEKEEPING_H_

#include <jni.h>

#include <string>
#include <vector>

// Looks up, once per VM, the archive's helpers. Never fails: a missing
// helper only switches its work off. `check_leaks` asks for the late check
// that a destroyed service's loader was freed.
void LoadHousekeeping(JNIEnv* env, bool check_leaks);
// Forgets them again before the VM goes.
void FreeHousekeeping(JNIEnv* env);

// The class of a service's loader: the archive's loader whose jar resources
// leave no jar open once it is closed, else java.net.URLClassLoader. Either
// has the constructor (URL[]). The caller owns the local reference; null (with
// an exception pending) when even URLClassLoader cannot be found.
jclass TbServiceLoaderClass(JNIEnv* env);

// Loads the JDBC drivers that the service's own jars declare, so that they
// are registered for it. REQUIRES: the thread is attached; no exception is
// pending.
void TbLoadServiceDrivers(JNIEnv* env, jobject loader);

// Admits a loaded service before its Init: loads its drivers
// (TbLoadServiceDrivers), names the loader after the service `name` (its
// toString and getServiceName tell it), and
// notes the descriptors open now, so that those it leaves open can be told
// from older ones. REQUIRES: as above.
void TbAdmitService(JNIEnv* env, jobject loader, const std::string& name);

// Deregisters the service's drivers, releases its loader from the JDK's
// threads and caches, closes the loader, and reports, one message per
// finding, what the service named `label` left behind (part of it after the
// grace period, from another thread). Returns without waiting for that.
// REQUIRES: the thread is attached; the loader is not yet closed.
void TbReportServiceLeftovers(JNIEnv* env, jobject loader, const std::string& label);

// The same for several services at once, with one look at the VM's threads
// for all of them.
struct TbLeftoverCheck {
  jobject loader;
  std::string label;
};
void TbReportServicesLeftovers(JNIEnv* env, const std::vector<TbLeftoverCheck>& services);

// Closes a service's class loader, so that its jar files are released at
// once; a Java exception of the close is cleared.
void TbCloseLoader(JNIEnv* env, jobject loader);

#endif  // TBJAVA_BRIDGE_SERVICES_HOUSEKEEPING_H_
