// TbDumpThreads: a full thread dump of the VM through the message channel.
//
// The VM runs with -Xrs, so SIGQUIT prints nothing; the dump is the one that
// `jcmd PID Thread.print -l` shows, taken from the VM's diagnostic command
// through the platform MBean server (com.sun.management:type=DiagnosticCommand,
// operation threadPrint): every Java thread with its state, its stack, the
// monitors it holds and waits for, and the ownable synchronizers it holds,
// then the deadlocks the VM finds. The dump is made in a safepoint by the
// VM; the calling thread only waits for its text.

#include "bridge/base/java_exception.h"
#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "tbjava/tbjava.h"

namespace {

constexpr char kWhat[] = "cannot take a thread dump:";

// The text of the diagnostic command Thread.print -l, or null with an
// exception pending (or none, when the answer is no text).
// REQUIRES: a local frame for a dozen references.
jstring ThreadPrint(JNIEnv* env) {
  jclass factory = env->FindClass("java/lang/management/ManagementFactory");
  if (factory == nullptr) return nullptr;
  jmethodID server_of = env->GetStaticMethodID(factory, "getPlatformMBeanServer",
                                               "()Ljavax/management/MBeanServer;");
  if (server_of == nullptr) return nullptr;
  jobject server = env->CallStaticObjectMethod(factory, server_of);
  if (server == nullptr || env->ExceptionCheck()) return nullptr;
  jclass name_class = env->FindClass("javax/management/ObjectName");
  if (name_class == nullptr) return nullptr;
  jmethodID name_of = env->GetMethodID(name_class, "<init>", "(Ljava/lang/String;)V");
  jstring bean = NewJavaString(env, "com.sun.management:type=DiagnosticCommand");
  if (name_of == nullptr || bean == nullptr) return nullptr;
  jobject name = env->NewObject(name_class, name_of, bean);
  if (name == nullptr || env->ExceptionCheck()) return nullptr;
  jclass strings = env->FindClass("java/lang/String");
  jclass objects = env->FindClass("java/lang/Object");
  if (strings == nullptr || objects == nullptr) return nullptr;
  // threadPrint(String[] {"-l"}): its one parameter, and that parameter's type.
  jstring locks = NewJavaString(env, "-l");
  jobjectArray command = locks != nullptr ? env->NewObjectArray(1, strings, locks) : nullptr;
  jobjectArray parameters = command != nullptr ? env->NewObjectArray(1, objects, command) : nullptr;
  jstring type = NewJavaString(env, "[Ljava.lang.String;");
  jobjectArray types = type != nullptr ? env->NewObjectArray(1, strings, type) : nullptr;
  jstring operation = NewJavaString(env, "threadPrint");
  jclass connection = env->FindClass("javax/management/MBeanServerConnection");
  if (parameters == nullptr || types == nullptr || operation == nullptr || connection == nullptr) {
    return nullptr;
  }
  jmethodID invoke = env->GetMethodID(
      connection, "invoke",
      "(Ljavax/management/ObjectName;Ljava/lang/String;[Ljava/lang/Object;[Ljava/lang/String;)"
      "Ljava/lang/Object;");
  if (invoke == nullptr) return nullptr;
  jobject dump = env->CallObjectMethod(server, invoke, name, operation, parameters, types);
  if (dump == nullptr || env->ExceptionCheck() || !env->IsInstanceOf(dump, strings)) {
    return nullptr;
  }
  return static_cast<jstring>(dump);
}

int DumpThreads() {
  TbCallScope scope("TbDumpThreads");
  if (!scope.ok()) return TbFail(scope.Why());
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  // A host callback may ask for a dump while Java code waits for it: what
  // that code has pending stays its own.
  TbExceptionStash stash(env);
  TbLocalFrame frame(env, 24);
  if (!frame.ok()) return TbFailWithException(env, kWhat);
  const jstring dump = ThreadPrint(env);
  if (dump == nullptr) {
    if (env->ExceptionCheck()) return TbFailWithException(env, kWhat);
    return TbFail(std::string(kWhat) + " the VM's diagnostic command gave no text");
  }
  std::string text;
  HostText(env, dump, &text);
  if (env->ExceptionCheck()) return TbFailWithException(env, kWhat);
  if (text.empty() || text.back() != '\n') text += '\n';
  TbMessage(text.c_str());
  return 1;
}

}  // namespace

extern "C" int TbDumpThreads() { return TbRunEntry("TbDumpThreads", [] { return DumpThreads(); }); }
