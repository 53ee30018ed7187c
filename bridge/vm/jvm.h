// The Java VM of the process: its creation from the host's settings and its
// destruction, with the runtime library they open and close.
//
// TbInitJava opens the runtime library, builds the options (options.h),
// checks the heap settings and the library's switches, tries options that
// may make the VM end the process in a child process first (vm_trial.h),
// creates the VM with hooks that hand on what it prints (vm_output.h) and
// report its exit and abort, and registers the natives and what services
// and renders need once per VM. TbFreeJava closes shutdown's gate, waits for the calls in
// flight, destroys every service and context, waits for the threads that
// are no daemons, then destroys the VM and closes the library; when its time
// limit passes first it names what is left and leaves the VM running
// (shutdown.h). HotSpot creates one VM per process: once a creation failed
// inside the VM, or the VM was destroyed or left running, a later
// TbInitJava fails at once.

#ifndef TBJAVA_BRIDGE_VM_JVM_H_
#define TBJAVA_BRIDGE_VM_JVM_H_

#include <jni.h>

#include <string>

#include "bridge/base/java_vm.h"
#include "tbjava/tbjava.h"
#include "bridge/vm/options.h"

using TbCreateJavaVMFunc = jint (*)(JavaVM**, void**, void*);

extern "C" {
// The opened Java runtime library; null while none is open.
extern void* hJvm;
// JNI_CreateJavaVM of the runtime library, as last found.
extern TbCreateJavaVMFunc CreateJavaVM;
// The installation directory, ending in "/" unless empty. Written only by
// TbInitJava.
extern std::string TolbryDirHere;
}

#endif  // TBJAVA_BRIDGE_VM_JVM_H_
