// The Java VM of a test process, created once through TbInitJava with the
// checking VM (-Xcheck:jni), and small JNI helpers for the tests.

#ifndef TBJAVA_TESTS_JVM_ENV_H_
#define TBJAVA_TESTS_JVM_ENV_H_

#include <gtest/gtest.h>
#include <jni.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/thread_list.h"
#include "bridge/vm/jvm.h"

namespace tbtest {

// Options every test VM runs with.
inline std::string TestVmOptions() {
  // No attach listener: nothing attaches to a test VM, and its thread races
  // with the VM's own clean-up at exit.
  return std::string("-Xcheck:jni -XX:+DisableAttachMechanism -Dtbjava.library=") +
         TB_LIBRARY_FILE;
}

// Starts the VM of this process unless it runs: the build directory is the
// installation directory (its Bin holds tolbry.jar) and the test classes
// come through CLASSPATH, followed by `extra_class_path` when given.
inline bool StartTestVm(const std::string& extra_options = "",
                        const std::string& extra_class_path = "") {
  if (jvm != nullptr) return true;
  const std::string class_path =
      std::string(TB_TEST_CLASSES) + (extra_class_path.empty() ? "" : ":" + extra_class_path);
  setenv("CLASSPATH", class_path.c_str(), 1);
  const std::string options = TestVmOptions() + " " + extra_options;
  return TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                    options.c_str()) == 1;
}

// Whether the calling thread is attached to the VM right now.
inline bool Attached() {
  JNIEnv* env = nullptr;
  return jvm != nullptr && jvm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK;
}

// The calling thread's environment, attaching it when needed.
inline JNIEnv* Env() {
  JNIEnv* env = nullptr;
  return MyAttachCurrentThread(&env) ? env : nullptr;
}

template <typename T>
using Local = TbLocalRef<T>;

// Ends the process when `what` has not finished within `seconds`: a hang
// fails the test at once instead of at the suite's time limit.
class Watchdog {
 public:
  Watchdog(const char* what, int seconds)
      : thread_([this, what, seconds] {
          if (done_.get_future().wait_for(std::chrono::seconds(seconds)) ==
              std::future_status::timeout) {
            fprintf(stderr, "hung: %s\n", what);
            _exit(3);
          }
        }) {}
  ~Watchdog() {
    done_.set_value();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// Fails the current test, clearing it, when a Java exception is pending.
inline void ExpectNoException(JNIEnv* env) {
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    ADD_FAILURE() << "a Java exception was pending";
  }
}

// Calls a static method by class, name and signature with `args`; the
// result as text: "" for void, "true"/"false", numbers, or the string (with
// "<null>" for a null reference). String arguments are given as texts
// ("<null>" for a null reference), everything else as numbers. With
// `thrown`, what the call threw is not a failure: *thrown receives its
// toString() ("" when it threw nothing), and it is cleared.
inline std::string CallStatic(JNIEnv* env, const char* class_name, const char* method,
                              const char* signature, const std::vector<std::string>& args,
                              std::string* thrown = nullptr) {
  Local<jclass> cls(env, env->FindClass(class_name));
  if (cls.get() == nullptr) {
    ExpectNoException(env);
    return "<no class " + std::string(class_name) + ">";
  }
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) {
    ExpectNoException(env);
    return "<no method " + std::string(method) + ">";
  }
  std::vector<jvalue> values;
  std::vector<jobject> locals;
  const char* p = signature + 1;
  size_t index = 0;
  while (*p != ')') {
    jvalue value{};
    const std::string arg = index < args.size() ? args[index] : "";
    ++index;
    switch (*p) {
      case 'J': value.j = std::strtoll(arg.c_str(), nullptr, 0); ++p; break;
      case 'I': value.i = static_cast<jint>(std::strtol(arg.c_str(), nullptr, 0)); ++p; break;
      case 'Z': value.z = arg == "true"; ++p; break;
      default: {  // Ljava/lang/String;
        value.l = arg == "<null>" ? nullptr : NewJavaString(env, arg);
        if (value.l != nullptr) locals.push_back(value.l);
        while (*p != ';') ++p;
        ++p;
      }
    }
    values.push_back(value);
  }
  ++p;
  std::string result;
  switch (*p) {
    case 'V': env->CallStaticVoidMethodA(cls, id, values.data()); break;
    case 'Z': result = env->CallStaticBooleanMethodA(cls, id, values.data()) ? "true" : "false"; break;
    case 'I': result = std::to_string(env->CallStaticIntMethodA(cls, id, values.data())); break;
    case 'J': result = std::to_string(env->CallStaticLongMethodA(cls, id, values.data())); break;
    default: {
      Local<jstring> text(env, static_cast<jstring>(env->CallStaticObjectMethodA(cls, id, values.data())));
      if (env->ExceptionCheck()) break;
      result = text.get() == nullptr ? "<null>" : HostText(env, text);
    }
  }
  if (thrown != nullptr) {
    thrown->clear();
    if (env->ExceptionCheck()) {
      Local<jthrowable> throwable(env, env->ExceptionOccurred());
      env->ExceptionClear();
      Local<jclass> object(env, env->FindClass("java/lang/Object"));
      jmethodID to_string = env->GetMethodID(object, "toString", "()Ljava/lang/String;");
      Local<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(throwable, to_string)));
      *thrown = env->ExceptionCheck() ? "<no text>" : HostText(env, text);
    }
  }
  ExpectNoException(env);
  for (jobject local : locals) env->DeleteLocalRef(local);
  return result;
}

inline std::string Hex(jlong value) { return std::to_string(value); }

}  // namespace tbtest

#endif  // TBJAVA_TESTS_JVM_ENV_H_
