// The preparation of the JDK's facilities that take the class loader of
// their first user (the process reaper's thread factory, the driver
// manager's drivers), made once per VM before any service's code runs, so
// that neither ever holds a service's loader. It runs on two daemon threads
// of the VM, started from a class that the library carries
// (jdk_preparation_class.h, from bridge/services/java/JdkPreparation.java)
// right after the VM is made, beside the rest of the start; a load waits for
// its end before the service's class is initialised.

#ifndef TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_H_
#define TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_H_

#include <jni.h>

#include <chrono>

// Starts the preparation (or runs it, when no thread can be started). Never
// fails: when the class cannot be defined or started, there is nothing to
// wait for. REQUIRES: called by TbInitJava only; no exception is pending.
void TbStartJdkPreparation(JNIEnv* env);

// Waits until the preparation has ended (at once when it has, or when there
// is nothing to wait for): no code of a service may run before. One atomic
// load once it has. Thread-safe.
// REQUIRES: the caller holds no lock of the library's, and no Java monitor
// or class initialisation that the preparation may need.
void TbAwaitJdkPreparation();
// The same, giving up at `deadline`: false then.
bool TbAwaitJdkPreparationUntil(std::chrono::steady_clock::time_point deadline);

// Forgets the preparation's class before the VM goes.
void TbFreeJdkPreparation(JNIEnv* env);

#endif  // TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_H_
