// The process's Java VM, which every job of the bridge reaches.

#ifndef TBJAVA_BRIDGE_BASE_JAVA_VM_H_
#define TBJAVA_BRIDGE_BASE_JAVA_VM_H_

#include <jni.h>

#include <cstddef>

extern "C" {
// The VM; null while none exists. Written only by TbInitJava and TbFreeJava
// (the latter once no other thread is inside the library).
extern JavaVM* jvm;
}

// The JNI version the library asks the VM for.
constexpr jint kTbJniVersion = JNI_VERSION_1_4;

// The arguments with which the library creates a VM (TbInitJava, and the
// child of a trial start): `count` options, none of them unrecognised.
inline JavaVMInitArgs TbVmInitArgs(JavaVMOption* options, size_t count) {
  JavaVMInitArgs args;
  args.version = kTbJniVersion;
  args.nOptions = static_cast<jint>(count);
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  return args;
}

// The calling thread's environment when it is attached to the VM, else null
// (also when there is no VM). Attaches nothing.
JNIEnv* TbAttachedEnv();

#endif  // TBJAVA_BRIDGE_BASE_JAVA_VM_H_
