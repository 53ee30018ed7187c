// A stand-in Java runtime library: JNI_CreateJavaVM records the options it
// is given and fails, so a test sees exactly what TbInitJava passes. An
// option that carries a function (the VM's hooks) is recorded with " (with
// hook)" after its text. With TB_FAKE_JVM_SAYS set in the environment it
// also prints each option on standard output, "fake VM option: TEXT", so
// that a test sees what a VM in another process was given.

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::vector<std::string> recorded;
jint recorded_version = 0;
jboolean recorded_ignore = JNI_TRUE;
int calls = 0;
}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM** vm, void** env, void* arguments) {
  const auto* args = static_cast<const JavaVMInitArgs*>(arguments);
  ++calls;
  recorded.clear();
  for (jint i = 0; i < args->nOptions; ++i) {
    std::string option = args->options[i].optionString;
    if (args->options[i].extraInfo != nullptr) option += " (with hook)";
    recorded.push_back(option);
    if (getenv("TB_FAKE_JVM_SAYS") != nullptr) printf("fake VM option: %s\n", option.c_str());
  }
  fflush(stdout);
  recorded_version = args->version;
  recorded_ignore = args->ignoreUnrecognized;
  *vm = nullptr;
  *env = nullptr;
  return JNI_ERR;
}

// The options of the last JNI_CreateJavaVM call.
JNIEXPORT const std::vector<std::string>* FakeJvmOptions() { return &recorded; }
JNIEXPORT jint FakeJvmVersion() { return recorded_version; }
JNIEXPORT jboolean FakeJvmIgnoreUnrecognized() { return recorded_ignore; }
// How many times JNI_CreateJavaVM was called.
JNIEXPORT int FakeJvmCalls() { return calls; }
}
