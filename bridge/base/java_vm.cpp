/*
 * Holds the VM pointer and derives a thread's environment from it without attaching.
 */
#include "bridge/base/java_vm.h"

extern "C" {
JavaVM* jvm = nullptr;
}

JNIEnv* TbAttachedEnv() {
  JavaVM* vm = jvm;
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), kTbJniVersion) != JNI_OK) {
    return nullptr;
  }
  return env;
}
