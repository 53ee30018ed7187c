#include "bridge/vm/shutdown.h"

#include <string>
#include <vector>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "bridge/services/departed_loaders.h"
#include "bridge/services/env_list.h"
#include "bridge/threads/call_scope.h"

namespace {

constexpr char kHelperClass[] = "com/ardenwick/tolbry/ShutdownReport";
// How many frames of a Java stack a report shows.
constexpr jint kFrames = 8;

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct Helper {
  jclass cls = nullptr;  // global reference, or null
  jmethodID stacks = nullptr;
  jmethodID await_last_threads = nullptr;
};
Helper helper;

long MillisecondsSince(TbShutdownClock::time_point begin) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               TbShutdownClock::now() - begin)
                               .count());
}

// The texts of a String[] (null elements as ""); the array is the caller's.
std::vector<std::string> Texts(JNIEnv* env, jobjectArray array) {
  std::vector<std::string> texts;
  if (array == nullptr) return texts;
  for (jsize i = 0, n = env->GetArrayLength(array); i < n; ++i) {
    TbLocalRef<jstring> text(env, static_cast<jstring>(env->GetObjectArrayElement(array, i)));
    texts.push_back(HostText(env, text));
  }
  return texts;
}

// The names a call's thread may have in Java, likeliest first: the name
// the library attaches it under, and "main" for the thread that created the
// VM (which keeps that name until its first detach).
std::vector<std::string> JavaNames(const TbOpenCall& call) {
  std::vector<std::string> names = {"tbjava-host-" + std::to_string(call.thread_id)};
  if (call.created_vm) names.push_back("main");
  return names;
}

// For each call, its thread's Java name and first frames ("" when no Java
// thread has any of its names).
std::vector<std::string> Stacks(JNIEnv* env, const std::vector<TbOpenCall>& calls) {
  std::vector<std::string> stacks(calls.size());
  if (env == nullptr || helper.cls == nullptr || calls.empty()) return stacks;
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) {
    env->ExceptionClear();
    return stacks;
  }
  jclass string_class = env->FindClass("java/lang/String");
  jclass names_class = string_class != nullptr ? env->FindClass("[Ljava/lang/String;") : nullptr;
  jobjectArray all = names_class != nullptr
                         ? env->NewObjectArray(static_cast<jsize>(calls.size()), names_class, nullptr)
                         : nullptr;
  // Each step runs only when the one before succeeded: none with an
  // exception pending.
  bool made = all != nullptr;
  for (size_t i = 0; made && i < calls.size(); ++i) {
    const std::vector<std::string> names = JavaNames(calls[i]);
    TbLocalRef<jobjectArray> row(
        env, env->NewObjectArray(static_cast<jsize>(names.size()), string_class, nullptr));
    made = static_cast<bool>(row);
    for (size_t j = 0; made && j < names.size(); ++j) {
      TbLocalRef<jstring> name(env, NewJavaString(env, names[j]));
      made = static_cast<bool>(name);
      if (made) env->SetObjectArrayElement(row, static_cast<jsize>(j), name);
    }
    if (made) env->SetObjectArrayElement(all, static_cast<jsize>(i), row);
  }
  if (!made) {
    env->ExceptionClear();
    return stacks;
  }
  auto found = static_cast<jobjectArray>(
      env->CallStaticObjectMethod(helper.cls, helper.stacks, all, kFrames));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return stacks;
  }
  std::vector<std::string> texts = Texts(env, found);
  for (size_t i = 0; i < texts.size() && i < stacks.size(); ++i) stacks[i] = texts[i];
  return stacks;
}

// What one open call is: each of its depths with its service, outermost
// first.
std::string DescribeCall(const TbOpenCall& call) {
  std::string text;
  for (size_t depth = 0; depth < call.entries.size(); ++depth) {
    if (depth > 0) text += ", inside it ";
    // An ordinary command does not name itself: its path costs least.
    text += call.entries[depth] != nullptr ? call.entries[depth] : "TbsCommand (Command)";
    // The first pin of a frame that names a registered service names its
    // service.
    std::string label;
    for (size_t pin = depth * kTbPinsPerFrame;
         label.empty() && pin < (depth + 1) * kTbPinsPerFrame && pin < call.pins.size(); ++pin) {
      if (call.pins[pin] != nullptr) label = EnvList.LabelOf(call.pins[pin]);
    }
    if (!label.empty()) text += " of " + label;
  }
  return text;
}

}  // namespace

void LoadShutdownReport(JNIEnv* env) {
  helper = Helper();
  TbLocalRef<jclass> cls(env, env->FindClass(kHelperClass));
  if (!cls) {
    env->ExceptionClear();
    return;
  }
  Helper found;
  found.stacks = env->GetStaticMethodID(cls, "stacks", "([[Ljava/lang/String;I)[Ljava/lang/String;");
  if (found.stacks != nullptr) {
    found.await_last_threads = env->GetStaticMethodID(
        cls, "awaitLastThreads", "(J[Ljava/lang/ClassLoader;[Ljava/lang/String;I)[Ljava/lang/String;");
  }
  if (found.await_last_threads == nullptr) {
    env->ExceptionClear();
    return;
  }
  found.cls = static_cast<jclass>(TbNewGlobalRef(env, cls));
  if (found.cls != nullptr) helper = found;
}

void FreeShutdownReport(JNIEnv* env) {
  if (env != nullptr) TbDeleteGlobalRef(env, helper.cls);
  helper = Helper();
}

size_t TbReportOpenCalls(JNIEnv* env, const TbThreadState* self, long waited_ms) {
  const std::vector<TbOpenCall> calls = TbOpenCalls(self);
  const std::vector<std::string> stacks = Stacks(env, calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& stack = stacks[i];
    const size_t line_end = stack.find('\n');
    std::string text = "*** TbFreeJava: after " + std::to_string(waited_ms) +
                       " ms a call is still inside the library: " + DescribeCall(calls[i]) +
                       ", on thread " + std::to_string(calls[i].thread_id);
    if (stack.empty()) {
      text += " (no Java thread has its name tbjava-host-" + std::to_string(calls[i].thread_id) +
              ": it is not attached, or the host attached it under a name of its own) ***\n";
    } else {
      text += ", Java thread " + stack.substr(0, line_end) + " ***";
      if (line_end != std::string::npos) text += stack.substr(line_end);
      text += "\n";
    }
    TbMessage(text.c_str());
  }
  return calls.size();
}

int TbAwaitLastThreads(JNIEnv* env, TbShutdownClock::time_point begin,
                       TbShutdownClock::time_point deadline) {
  if (env == nullptr || helper.cls == nullptr) return -1;
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) {
    env->ExceptionClear();
    return -1;
  }
  // The loaders of every service destroyed, now or earlier, that is still
  // alive: a thread that holds one is named with its service.
  jobjectArray loaders = nullptr;
  jobjectArray labels = nullptr;
  if (!TbLiveDepartedLoaders(env, &loaders, &labels)) return -1;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - TbShutdownClock::now());
  const jlong millis = remaining.count() > 0 ? static_cast<jlong>(remaining.count()) : 0;
  auto left = static_cast<jobjectArray>(env->CallStaticObjectMethod(
      helper.cls, helper.await_last_threads, millis, loaders, labels, kFrames));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return -1;
  }
  const std::vector<std::string> threads = Texts(env, left);
  const long waited_ms = MillisecondsSince(begin);
  for (const std::string& thread : threads) {
    const size_t line_end = thread.find('\n');
    std::string text = "*** TbFreeJava: after " + std::to_string(waited_ms) +
                       " ms a thread that is no daemon still runs, and the Java VM would wait "
                       "for it: " +
                       thread.substr(0, line_end) + " ***";
    if (line_end != std::string::npos) text += thread.substr(line_end);
    text += "\n";
    TbMessage(text.c_str());
  }
  return static_cast<int>(threads.size());
}
