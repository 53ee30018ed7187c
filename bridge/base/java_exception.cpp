#include "bridge/base/java_exception.h"

#include <string_view>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"

namespace {

// A frame of the library's own: of its call helper, or of a class through
// which it calls a service's method. `line` is one line of a stack trace.
bool IsLibraryFrame(std::string_view line) {
  static constexpr std::string_view kFrame = "\tat ";
  static constexpr std::string_view kHelper = "com.ardenwick.tolbry.ServiceCalls.";
  if (line.substr(0, kFrame.size()) != kFrame) return false;
  line.remove_prefix(kFrame.size());
  if (line.substr(0, kHelper.size()) == kHelper) return true;
  // The class and method come before the source in parentheses.
  return line.substr(0, line.find('(')).find(kTbServiceCallMark) != std::string_view::npos;
}

// Throwable.printStackTrace into a string. Empty when it cannot be had.
std::string StackTraceText(JNIEnv* env, jthrowable throwable) {
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    TbClearException(env);
    return std::string();
  }
  jclass writer_class = env->FindClass("java/io/StringWriter");
  jclass printer_class = env->FindClass("java/io/PrintWriter");
  jclass throwable_class = env->FindClass("java/lang/Throwable");
  if (writer_class == nullptr || printer_class == nullptr || throwable_class == nullptr) {
    TbClearException(env);
    return std::string();
  }
  jmethodID writer_init = env->GetMethodID(writer_class, "<init>", "()V");
  jmethodID printer_init = env->GetMethodID(printer_class, "<init>", "(Ljava/io/Writer;)V");
  jmethodID print = env->GetMethodID(throwable_class, "printStackTrace", "(Ljava/io/PrintWriter;)V");
  jmethodID to_string = env->GetMethodID(writer_class, "toString", "()Ljava/lang/String;");
  if (writer_init == nullptr || printer_init == nullptr || print == nullptr || to_string == nullptr) {
    TbClearException(env);
    return std::string();
  }
  jobject writer = env->NewObject(writer_class, writer_init);
  jobject printer = writer ? env->NewObject(printer_class, printer_init, writer) : nullptr;
  if (printer == nullptr) {
    TbClearException(env);
    return std::string();
  }
  env->CallVoidMethod(throwable, print, printer);
  if (TbClearException(env)) return std::string();
  auto text = static_cast<jstring>(env->CallObjectMethod(writer, to_string));
  if (TbClearException(env) || text == nullptr) return std::string();
  return HostText(env, text);
}

}  // namespace

std::string TbDescribeThrowable(JNIEnv* env, jthrowable throwable, int trace_lines) {
  std::string trace = StackTraceText(env, throwable);
  if (trace.empty()) return "a Java exception";
  // Lines end in "\n" (or "\r\n"); the first is the exception's own text.
  // The frames of the library's own call helper and call classes, below the
  // service's, say nothing about the failure.
  std::string text;
  size_t begin = 0;
  for (int line = 0; line <= trace_lines && begin < trace.size();) {
    size_t end = trace.find('\n', begin);
    if (end == std::string::npos) end = trace.size();
    size_t stop = end;
    if (stop > begin && trace[stop - 1] == '\r') --stop;
    if (!IsLibraryFrame(std::string_view(trace).substr(begin, stop - begin))) {
      if (line > 0) text += '\n';
      text.append(trace, begin, stop - begin);
      ++line;
    }
    begin = end + 1;
  }
  return text;
}

std::string TbPendingExceptionText(JNIEnv* env, const std::string& what) {
  TbLocalRef<jthrowable> pending(env, env->ExceptionOccurred());
  env->ExceptionClear();
  if (!pending) return what + " a Java exception";
  return what + " " + TbDescribeThrowable(env, pending, kTbTraceLines);
}

bool TbPendingIs(JNIEnv* env, const char* class_name) {
  TbLocalRef<jthrowable> pending(env, env->ExceptionOccurred());
  env->ExceptionClear();
  bool is = false;
  {
    TbLocalRef<jclass> cls(env, env->FindClass(class_name));
    if (cls) is = env->IsInstanceOf(pending, cls);
    env->ExceptionClear();
  }
  env->Throw(pending);
  return is;
}
