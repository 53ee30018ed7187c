#include "bridge/natives/natives.h"

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "tbjava/tbjava.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_list.h"
#include "util/names.h"

namespace {

// The two texts by which a native reports an exception: the line printed on
// standard output and the command line sent to the host; and the host
// operation it calls, for the error of a text too large for Java.
struct NativeName {
  const char* line;
  const char* report;
  const char* operation;
};
#define TB_NATIVE_NAME(name)                                                       \
  NativeName {                                                                     \
    "*** Exception occured in java interface (" #name ") ***\n",                  \
        "TB_CMD=|COMMAND:REPORT_EXCEPTION| MESSAGE=|Exception occured in java "   \
        "interface (" #name ")|",                                                  \
        #name                                                                      \
  }

constexpr char kLastOutput[] = "TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|";
constexpr int kFirstFetchSize = 257;

// A text result for Java. When the VM cannot make the string (its heap is
// exhausted), the result is the empty string, or null when even that cannot
// be made; no exception is left for the Java caller either way.
// `result`, or for a string that could not be made the empty one (or null).
jstring JavaTextOrEmpty(JNIEnv* env, jstring result) {
  if (result != nullptr) return result;
  TbClearException(env);
  result = env->NewStringUTF("");
  if (result == nullptr) TbClearException(env);
  return result;
}
jstring JavaText(JNIEnv* env, const char* text) {
  return JavaTextOrEmpty(env, NewJavaString(env, text));
}

// What a native returns when it reaches no host object ("no result" for
// void natives), converted to its Java type.
struct NoResult {};
inline void ToJava(JNIEnv*, NoResult) {}
inline jboolean ToJava(JNIEnv*, jboolean value) { return value; }
inline jint ToJava(JNIEnv*, jint value) { return value; }
inline jstring ToJava(JNIEnv* env, const char* text) { return JavaText(env, text); }

template <typename Host>
void ReportException(Host* host, const NativeName& name) {
  TbMessage(name.line);
  try {
    host->Command(name.report, nullptr, 0, nullptr);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The report is best effort; nothing may reach the Java caller.
  }
}

// The kind of host object that the natives of each family call.
template <typename Host>
constexpr TbHostKind kKindOf = TbHostKind::kCommand;
template <>
constexpr TbHostKind kKindOf<TbServiceInterface> = TbHostKind::kInterface;

// Handles of the Java API: ServiceCommand and ServiceInterface take theirs
// from a native of their own (CallHandle), which stamps the address of the
// calling thread's context with the id of the push that the thread serves
// now: the sign bit set, the id in bits 32 to 62, the address in bits 0 to
// 31. The frame compares the id with the context's innermost one, so that an
// object kept from an earlier call cannot reach the host object of a later
// one. A context above 4 GiB (thread states that missed the low arena) gets
// a plain handle, which is not checked.
constexpr uint64_t kStampBit = uint64_t{1} << 63;

jlong CallHandle() {
  TbJavaInt* context = ThreadList.GetThreadTbIntPtr(nullptr);
  const auto address = reinterpret_cast<uintptr_t>(context);
  if (context == nullptr || context->call == 0 || address > UINT32_MAX) {
    return static_cast<jlong>(address);
  }
  return static_cast<jlong>(kStampBit | (uint64_t{context->call} << 32) | address);
}

// The call id of a stamped handle (negative), and its context's address.
// A negative handle that no CallHandle made gives an address that is no
// context, or the id 0.
inline uint32_t StampOf(jlong handle, TbJavaInt** context) {
  const auto bits = static_cast<uint64_t>(handle);
  *context = reinterpret_cast<TbJavaInt*>(static_cast<uintptr_t>(bits & UINT32_MAX));
  return static_cast<uint32_t>(bits >> 32) & TbJavaInt::kCallMask;
}

// Why an object of the Java API may not be used: its call has ended, or a
// call nested in it runs now.
struct CallEndedTexts {
  const char* ended;
  const char* nested;
};
#define TB_CALL_ENDED_TEXTS(api)                                                           \
  CallEndedTexts {                                                                         \
    "this " api " belongs to a host call that has ended: obtain it anew with " api         \
    ".current() in each call and do not keep it",                                          \
        "this " api " belongs to a host call that a nested host call interrupts: use "     \
        "the one that " api ".current() gives in the nested call"                          \
  }
template <typename Host>
constexpr CallEndedTexts kCallEndedOf = TB_CALL_ENDED_TEXTS("ServiceCommand");
template <>
constexpr CallEndedTexts kCallEndedOf<TbServiceInterface> = TB_CALL_ENDED_TEXTS("ServiceInterface");

// Raises IllegalStateException for an object of the Java API whose call (id
// `call` on the calling thread's own `context`) is not the innermost one.
template <typename Host>
void ThrowCallEnded(JNIEnv* env, const TbJavaInt* context, uint32_t call) {
  bool nested = false;
  if (TbJavaThreadList::IsCallingThreadContext(context)) {
    for (const TbJavaInt::Entry& open : context->stack) nested = nested || open.call == call;
  }
  TbLocalRef<jclass> cls(env, env->FindClass("java/lang/IllegalStateException"));
  if (cls) env->ThrowNew(cls, nested ? kCallEndedOf<Host>.nested : kCallEndedOf<Host>.ended);
}

// What a host operation threw, carried out of a native's body to its frame.
struct HostThrew {};

// Calls a host operation: whatever it throws leaves as HostThrew, but for
// the unwind of a thread that the host ends itself, which passes.
template <typename Call>
auto FromHost(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    throw HostThrew{};
  }
}

// The frame shared by every native that takes a handle: runs
// body(host, context) when `handle` is the calling thread's live context with
// a current host object of type Host; otherwise gives `fallback`. An
// exception that a host operation threw (any exception) is reported to the
// host and gives `on_exception`; a failure of the library's own (no memory
// for a text of its own) gives `fallback` quietly, with no Java exception
// pending. A host text that cannot be passed to Java fails the Java caller
// instead (FetchJavaString).
template <typename Host, typename Default, typename Body>
auto Frame(JNIEnv* env, jlong handle, const NativeName& name, Default fallback,
           Default on_exception, Body&& body) -> decltype(ToJava(env, fallback)) {
  TbJavaInt* context;
  uint32_t call = 0;
  if (handle >= 0) {
    context = reinterpret_cast<TbJavaInt*>(static_cast<intptr_t>(handle));
  } else {
    call = StampOf(handle, &context);
  }
  if (!TbJavaThreadList::IsCallingThreadContext(context) || (call != 0 && call != context->call)) {
    if (call != 0 && TbJavaThreadList::IsCallingThreadSlot(context)) {
      ThrowCallEnded<Host>(env, context, call);
      return decltype(ToJava(env, fallback))();
    }
    return ToJava(env, fallback);
  }
  auto* host = static_cast<Host*>(context->current);
  if (host == nullptr) return ToJava(env, fallback);
  // A host object of the other family has other operations in its slots.
  if (context->currentKind != kKindOf<Host> && context->currentKind != TbHostKind::kAny) {
    return ToJava(env, fallback);
  }
  try {
    return body(host, context);
  } catch (const HostThrew&) {
    ReportException(host, name);
    return ToJava(env, on_exception);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    TbClearException(env);
    return ToJava(env, fallback);
  }
}

// Reads a host text through `fetch(buffer, size, needed)`: 257 bytes first,
// and needed + 1 bytes when the text is longer. Calls `use(text)` with the
// text and returns what it returns; when the text announced cannot be had
// (no buffer holds it), returns refuse(needed, why).
template <typename Fetch, typename Use, typename Refuse>
auto FetchText(Fetch&& fetch, Use&& use, Refuse&& refuse) -> decltype(use("")) {
  char first[kFirstFetchSize];
  first[0] = '\0';
  int needed = 0;
  FromHost([&] { fetch(first, kFirstFetchSize, &needed); });
  first[kFirstFetchSize - 1] = '\0';
  if (needed < kFirstFetchSize) return use(first);
  if (needed == INT_MAX) return refuse(needed, "no buffer of an int's size holds it");
  const int size = needed + 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) return refuse(needed, "no memory for it");
  buffer[0] = '\0';
  FromHost([&] { fetch(buffer.get(), size, &needed); });
  buffer[size - 1] = '\0';
  return use(buffer.get());
}

// Fails the Java caller of a native with an OutOfMemoryError that says which
// host text (`what`, "GetParameter(\"name\")") of `length` bytes cannot be
// passed to Java, and why, so that the Java code does not go on with "" in
// its place. Returns null, the native's result.
jstring TooLargeForJava(JNIEnv* env, const std::string& what, int64_t length, const char* why) {
  TbClearException(env);
  const std::string message = what + ": the host's text of " + std::to_string(length) +
                              " bytes is too large to pass to Java (" + why + ")";
  TbLocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
  if (error) env->ThrowNew(error, message.c_str());
  return nullptr;
}

// A host text (`length` bytes) as a new Java string; null with an
// OutOfMemoryError pending (TooLargeForJava) when the Java heap has no room
// for it. describe() names the text for that error; it is called only then.
template <typename Describe>
jstring HostTextForJava(JNIEnv* env, const char* text, size_t length, Describe&& describe) {
  jstring result = NewJavaString(env, text, length);
  if (result != nullptr) return result;
  return TooLargeForJava(env, describe(), static_cast<int64_t>(length),
                         "the Java heap has no room for it");
}

// The same for a C string: a plain ASCII text (the common case) goes to Java
// after one pass that finds its length and that it is plain, and its length
// is counted apart only to name a failure.
template <typename Describe>
jstring HostTextForJava(JNIEnv* env, const char* text, Describe&& describe) {
  jstring result = NewJavaString(env, text);
  if (result != nullptr) return result;
  return TooLargeForJava(env, describe(), static_cast<int64_t>(strlen(text)),
                         "the Java heap has no room for it");
}

// The host text that `fetch(buffer, size, needed)` delivers, as a new Java
// string; null with an OutOfMemoryError pending when it cannot be passed.
template <typename Describe, typename Fetch>
jstring FetchJavaString(JNIEnv* env, Describe&& describe, Fetch&& fetch) {
  return FetchText(
      fetch, [&](const char* text) { return HostTextForJava(env, text, describe); },
      [&](int needed, const char* why) { return TooLargeForJava(env, describe(), needed, why); });
}

// Runs a host command line and keeps its output as the context's result
// text. False when the host refuses the command or no buffer can be had.
template <typename Host>
bool RunHostCommand(JNIEnv* env, jstring java_line, Host* host, TbJavaInt* context) {
  const std::string line = HostText(env, java_line);
  char first[kFirstFetchSize];
  first[0] = '\0';
  int needed = 0;
  if (!FromHost([&] { return host->Command(line.c_str(), first, kFirstFetchSize, &needed); })) {
    return false;
  }
  first[kFirstFetchSize - 1] = '\0';
  std::unique_ptr<char[]> buffer;
  const char* output = first;
  if (needed >= kFirstFetchSize) {
    if (needed == INT_MAX) return false;
    const int size = needed + 1;
    buffer.reset(new (std::nothrow) char[size]);
    if (!buffer) return false;
    buffer[0] = '\0';
    FromHost([&] { return host->Command(kLastOutput, buffer.get(), size, &needed); });
    buffer[size - 1] = '\0';
    output = buffer.get();
  }
  // The host may have re-entered the library and released the context.
  if (!TbJavaThreadList::IsCallingThreadContext(context)) return false;
  context->result.assign(output);
  return true;
}

constexpr const char* kSourceNames[] = {"CLIENT", "BROWSER", "PROCEDURE", "SERVICE", "SERVER"};
constexpr int kSourceCount = static_cast<int>(sizeof(kSourceNames) / sizeof(kSourceNames[0]));

const char* SourceName(int number) {
  return number >= 0 && number < kSourceCount ? kSourceNames[number] : "UNKNOWN";
}

int SourceNumber(std::string name) {
  MakeUpper(name);
  CleanString(name);
  for (int i = 0; i < kSourceCount; ++i) {
    if (name == kSourceNames[i]) return i;
  }
  return -1;
}

// A class or command name for IsCommand: cleaned, and null when empty.
const char* CommandName(JNIEnv* env, jstring value, std::string* text) {
  HostText(env, value, text);
  if (value != nullptr) CleanString(*text);
  return text->empty() ? nullptr : text->c_str();
}

jlong CommandHandle() {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(ThreadList.GetThreadTbIntPtr(nullptr)));
}

// The natives that both classes share, for either host object.

template <typename Host>
jstring GetResultNative(JNIEnv* env, jlong handle, const NativeName& name) {
  return Frame<Host>(env, handle, name, "", "", [&](Host*, TbJavaInt* context) {
    return HostTextForJava(env, context->result.data(), context->result.size(),
                           [&] { return std::string(name.operation) + "()"; });
  });
}

template <typename Host, bool (Host::*Get)(char*, int, int*)>
jstring FetchNative(JNIEnv* env, jlong handle, const NativeName& name) {
  return Frame<Host>(env, handle, name, "", "", [&](Host* host, TbJavaInt*) {
    return FetchJavaString(
        env, [&] { return std::string(name.operation) + "()"; },
        [host](char* buffer, int size, int* needed) { (host->*Get)(buffer, size, needed); });
  });
}

template <typename Host, bool (Host::*Get)(const char*, char*, int, int*)>
jstring FetchByNameNative(JNIEnv* env, jlong handle, const NativeName& name, jstring key) {
  return Frame<Host>(env, handle, name, "", "", [&](Host* host, TbJavaInt*) {
    const std::string text = HostText(env, key);
    return FetchJavaString(
        env, [&] { return std::string(name.operation) + "(\"" + text + "\")"; },
        [&](char* buffer, int size, int* needed) {
          (host->*Get)(text.c_str(), buffer, size, needed);
        });
  });
}

template <typename Host>
jstring GetParameterNameNative(JNIEnv* env, jlong handle, const NativeName& name, jint index) {
  return Frame<Host>(env, handle, name, "", "", [&](Host* host, TbJavaInt*) {
    return FetchJavaString(
        env, [&] { return std::string(name.operation) + "(" + std::to_string(index) + ")"; },
        [&](char* buffer, int size, int* needed) {
          host->GetParameterName(index, buffer, size, needed);
        });
  });
}

template <typename Host>
jint GetNumParametersNative(JNIEnv* env, jlong handle, const NativeName& name) {
  return Frame<Host>(env, handle, name, jint(0), jint(0),
                     [](Host* host, TbJavaInt*) {
                       return jint(FromHost([host] { return host->GetNumParameters(); }));
                     });
}

template <typename Host>
jstring GetSourceNative(JNIEnv* env, jlong handle, const NativeName& name) {
  return Frame<Host>(env, handle, name, "UNKNOWN", "", [&](Host* host, TbJavaInt*) {
    return JavaText(env, SourceName(FromHost([host] { return host->GetSource(); })));
  });
}

// Result is jboolean for tbcmd and jint for tbsint: 1 or 0 either way.
template <typename Host, typename Result>
Result CommandNative(JNIEnv* env, jlong handle, const NativeName& name, jstring line) {
  return Frame<Host>(env, handle, name, Result(0), Result(0), [&](Host* host, TbJavaInt* context) {
    return Result(RunHostCommand(env, line, host, context) ? 1 : 0);
  });
}

template <typename Host, typename Result>
Result ParameterExistNative(JNIEnv* env, jlong handle, const NativeName& name, jstring key) {
  return Frame<Host>(env, handle, name, Result(0), Result(0), [&](Host* host, TbJavaInt*) {
    const std::string text = HostText(env, key);
    return Result(FromHost([&] { return host->ParameterExist(text.c_str()); }) ? 1 : 0);
  });
}

using Cmd = TbServiceCommand;
using Sint = TbServiceInterface;

}  // namespace

#define TB_CMD(Name) Java_com_ardenwick_tolbry_tbcmd_Int_1##Name
#define TB_SINT(Name) Java_com_ardenwick_tolbry_tbsint_Int_1##Name

extern "C" {

// ---------------------------------------------------------------------------
// com.ardenwick.tolbry.tbcmd: the host's command object.

JNIEXPORT jlong JNICALL TB_CMD(GetCommandHandle)(JNIEnv*, jclass) { return CommandHandle(); }

JNIEXPORT void JNICALL TB_CMD(SetError)(JNIEnv* env, jclass, jlong handle, jstring text, jint code,
                                        jstring detail) {
  Frame<Cmd>(env, handle, TB_NATIVE_NAME(SetError), NoResult(), NoResult(),
             [&](Cmd* host, TbJavaInt*) {
               const std::string first = HostText(env, text);
               const std::string second = HostText(env, detail);
               FromHost([&] { host->SetError(first.c_str(), code, second.c_str()); });
             });
}

JNIEXPORT jboolean JNICALL TB_CMD(Command)(JNIEnv* env, jclass, jlong handle, jstring line) {
  return CommandNative<Cmd, jboolean>(env, handle, TB_NATIVE_NAME(Command), line);
}

JNIEXPORT jstring JNICALL TB_CMD(GetResult)(JNIEnv* env, jclass, jlong handle) {
  return GetResultNative<Cmd>(env, handle, TB_NATIVE_NAME(GetResult));
}

#define TB_FETCH_NATIVE(CLASS, Host, Name)                                         \
  JNIEXPORT jstring JNICALL CLASS(Name)(JNIEnv * env, jclass, jlong handle) {      \
    return FetchNative<Host, &Host::Name>(env, handle, TB_NATIVE_NAME(Name));      \
  }

TB_FETCH_NATIVE(TB_CMD, Cmd, GetSessionId)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetClass)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetCommand)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetInContainer)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetOutContainer)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetLanguage)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetMachineName)
TB_FETCH_NATIVE(TB_CMD, Cmd, GetMachineUser)

JNIEXPORT jstring JNICALL TB_CMD(GetError)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return FetchByNameNative<Cmd, &Cmd::GetError>(env, handle, TB_NATIVE_NAME(GetError), name);
}

JNIEXPORT jint JNICALL TB_CMD(GetNumParameters)(JNIEnv* env, jclass, jlong handle) {
  return GetNumParametersNative<Cmd>(env, handle, TB_NATIVE_NAME(GetNumParameters));
}

JNIEXPORT jstring JNICALL TB_CMD(GetParameterName)(JNIEnv* env, jclass, jlong handle, jint index) {
  return GetParameterNameNative<Cmd>(env, handle, TB_NATIVE_NAME(GetParameterName), index);
}

JNIEXPORT jstring JNICALL TB_CMD(GetSource)(JNIEnv* env, jclass, jlong handle) {
  return GetSourceNative<Cmd>(env, handle, TB_NATIVE_NAME(GetSource));
}

JNIEXPORT jboolean JNICALL TB_CMD(IsCommand)(JNIEnv* env, jclass, jlong handle, jstring cls,
                                             jstring command, jstring source) {
  return Frame<Cmd>(env, handle, TB_NATIVE_NAME(IsCommand), jboolean(JNI_FALSE),
                    jboolean(JNI_FALSE), [&](Cmd* host, TbJavaInt*) {
                      std::string class_text, command_text;
                      const char* class_name = CommandName(env, cls, &class_text);
                      const char* command_name = CommandName(env, command, &command_text);
                      const int number = SourceNumber(HostText(env, source));
                      return jboolean(
                          FromHost([&] { return host->IsCommand(class_name, command_name, number); })
                              ? 1
                              : 0);
                    });
}

JNIEXPORT jboolean JNICALL TB_CMD(ParameterExist)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return ParameterExistNative<Cmd, jboolean>(env, handle, TB_NATIVE_NAME(ParameterExist), name);
}

JNIEXPORT jstring JNICALL TB_CMD(GetParameter)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return FetchByNameNative<Cmd, &Cmd::GetParameter>(env, handle, TB_NATIVE_NAME(GetParameter),
                                                    name);
}

JNIEXPORT void JNICALL TB_CMD(AddHttpHeader)(JNIEnv* env, jclass, jlong handle, jstring name,
                                             jstring value) {
  Frame<Cmd>(env, handle, TB_NATIVE_NAME(AddHttpHeader), NoResult(), NoResult(),
             [&](Cmd* host, TbJavaInt*) {
               const std::string header = HostText(env, name);
               const std::string text = HostText(env, value);
               FromHost([&] { host->AddHttpHeader(header.c_str(), text.c_str()); });
             });
}

// ---------------------------------------------------------------------------
// com.ardenwick.tolbry.tbsint: the host's service interface.

JNIEXPORT jlong JNICALL TB_SINT(GetCommandHandle)(JNIEnv*, jclass) { return CommandHandle(); }

JNIEXPORT void JNICALL TB_SINT(SetError)(JNIEnv* env, jclass, jlong handle, jstring text) {
  Frame<Sint>(env, handle, TB_NATIVE_NAME(SetError), NoResult(), NoResult(),
              [&](Sint* host, TbJavaInt*) {
                const std::string first = HostText(env, text);
                FromHost([&] { host->SetError(first.c_str()); });
              });
}

JNIEXPORT void JNICALL TB_SINT(SetErrorEx)(JNIEnv* env, jclass, jlong handle, jstring text,
                                           jstring detail, jint code, jstring extra) {
  Frame<Sint>(env, handle, TB_NATIVE_NAME(SetErrorEx), NoResult(), NoResult(),
              [&](Sint* host, TbJavaInt*) {
                const std::string first = HostText(env, text);
                const std::string second = HostText(env, detail);
                const std::string third = HostText(env, extra);
                FromHost([&] { host->SetErrorEx(first.c_str(), second.c_str(), code, third.c_str()); });
              });
}

JNIEXPORT jint JNICALL TB_SINT(Command)(JNIEnv* env, jclass, jlong handle, jstring line) {
  return CommandNative<Sint, jint>(env, handle, TB_NATIVE_NAME(Command), line);
}

JNIEXPORT jstring JNICALL TB_SINT(GetResult)(JNIEnv* env, jclass, jlong handle) {
  return GetResultNative<Sint>(env, handle, TB_NATIVE_NAME(GetResult));
}

TB_FETCH_NATIVE(TB_SINT, Sint, GetSessionId)
TB_FETCH_NATIVE(TB_SINT, Sint, GetService)
TB_FETCH_NATIVE(TB_SINT, Sint, GetClass)
TB_FETCH_NATIVE(TB_SINT, Sint, GetCommand)
TB_FETCH_NATIVE(TB_SINT, Sint, GetInContainer)
TB_FETCH_NATIVE(TB_SINT, Sint, GetOutContainer)
TB_FETCH_NATIVE(TB_SINT, Sint, GetLanguage)

JNIEXPORT jstring JNICALL TB_SINT(GetError)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return FetchByNameNative<Sint, &Sint::GetError>(env, handle, TB_NATIVE_NAME(GetError), name);
}

JNIEXPORT jint JNICALL TB_SINT(GetNumParameters)(JNIEnv* env, jclass, jlong handle) {
  return GetNumParametersNative<Sint>(env, handle, TB_NATIVE_NAME(GetNumParameters));
}

JNIEXPORT jstring JNICALL TB_SINT(GetSource)(JNIEnv* env, jclass, jlong handle) {
  return GetSourceNative<Sint>(env, handle, TB_NATIVE_NAME(GetSource));
}

JNIEXPORT jint JNICALL TB_SINT(ParameterExist)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return ParameterExistNative<Sint, jint>(env, handle, TB_NATIVE_NAME(ParameterExist), name);
}

JNIEXPORT jstring JNICALL TB_SINT(GetParameter)(JNIEnv* env, jclass, jlong handle, jstring name) {
  return FetchByNameNative<Sint, &Sint::GetParameter>(env, handle, TB_NATIVE_NAME(GetParameter),
                                                      name);
}

JNIEXPORT jstring JNICALL TB_SINT(GetParameterName)(JNIEnv* env, jclass, jlong handle, jint index) {
  return GetParameterNameNative<Sint>(env, handle, TB_NATIVE_NAME(GetParameterName), index);
}

// ---------------------------------------------------------------------------
// The same natives for classes tbcmd and tbsint of the default package. Their
// handle is a Java int, widened with its sign; contexts live below 2 GiB, so
// the handle survives the narrowing.

#define TB_SHORT_CMD(Name) Java_tbcmd_Int_1##Name
#define TB_SHORT_SINT(Name) Java_tbsint_Int_1##Name
#define TB_UNPAREN(...) __VA_ARGS__
// TB_SHORT_FORM(SHORT, LONG, Result, Name, (, params after the handle), (, their names))
#define TB_SHORT_FORM(SHORT, LONG, Result, Name, PARAMS, ARGS)                          \
  JNIEXPORT Result JNICALL SHORT(Name)(JNIEnv * env, jclass self,                       \
                                       jint handle TB_UNPAREN PARAMS) {                 \
    return LONG(Name)(env, self, static_cast<jlong>(handle) TB_UNPAREN ARGS);           \
  }
#define TB_SHORT_TEXT(SHORT, LONG, Name) TB_SHORT_FORM(SHORT, LONG, jstring, Name, (), ())
#define TB_SHORT_TEXT_BY_NAME(SHORT, LONG, Name) \
  TB_SHORT_FORM(SHORT, LONG, jstring, Name, (, jstring name), (, name))

JNIEXPORT jlong JNICALL Java_tbcmd_Int_1GetCommandHandle(JNIEnv* env, jclass self) {
  return TB_CMD(GetCommandHandle)(env, self);
}
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, void, SetError, (, jstring text, jint code, jstring detail),
              (, text, code, detail))
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, jboolean, Command, (, jstring line), (, line))
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetResult)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetSessionId)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetClass)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetCommand)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetInContainer)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetOutContainer)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetLanguage)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetMachineName)
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetMachineUser)
TB_SHORT_TEXT_BY_NAME(TB_SHORT_CMD, TB_CMD, GetError)
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, jint, GetNumParameters, (), ())
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, jstring, GetParameterName, (, jint index), (, index))
TB_SHORT_TEXT(TB_SHORT_CMD, TB_CMD, GetSource)
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, jboolean, IsCommand,
              (, jstring cls, jstring command, jstring source), (, cls, command, source))
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, jboolean, ParameterExist, (, jstring name), (, name))
TB_SHORT_TEXT_BY_NAME(TB_SHORT_CMD, TB_CMD, GetParameter)
TB_SHORT_FORM(TB_SHORT_CMD, TB_CMD, void, AddHttpHeader, (, jstring name, jstring value),
              (, name, value))

JNIEXPORT jlong JNICALL Java_tbsint_Int_1GetCommandHandle(JNIEnv* env, jclass self) {
  return TB_SINT(GetCommandHandle)(env, self);
}
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, void, SetError, (, jstring text), (, text))
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, void, SetErrorEx,
              (, jstring text, jstring detail, jint code, jstring extra),
              (, text, detail, code, extra))
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, jint, Command, (, jstring line), (, line))
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetResult)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetSessionId)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetService)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetClass)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetCommand)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetInContainer)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetOutContainer)
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetLanguage)
TB_SHORT_TEXT_BY_NAME(TB_SHORT_SINT, TB_SINT, GetError)
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, jint, GetNumParameters, (), ())
TB_SHORT_TEXT(TB_SHORT_SINT, TB_SINT, GetSource)
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, jint, ParameterExist, (, jstring name), (, name))
TB_SHORT_TEXT_BY_NAME(TB_SHORT_SINT, TB_SINT, GetParameter)
TB_SHORT_FORM(TB_SHORT_SINT, TB_SINT, jstring, GetParameterName, (, jint index), (, index))

}  // extern "C"

// ---------------------------------------------------------------------------
// Registration tables, in registration order.

namespace {

struct NativeEntry {
  const char* name;
  const char* signature;
  void* function;
};

#define TB_ENTRY(CLASS, Name, signature) \
  NativeEntry { "Int_" #Name, signature, reinterpret_cast<void*>(&CLASS(Name)) }

const NativeEntry kServiceInterfaceNatives[] = {
    TB_ENTRY(TB_SINT, GetCommandHandle, "()J"),
    TB_ENTRY(TB_SINT, SetError, "(JLjava/lang/String;)V"),
    TB_ENTRY(TB_SINT, SetErrorEx, "(JLjava/lang/String;Ljava/lang/String;ILjava/lang/String;)V"),
    TB_ENTRY(TB_SINT, Command, "(JLjava/lang/String;)I"),
    TB_ENTRY(TB_SINT, GetResult, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetSessionId, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetService, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetClass, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetCommand, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetInContainer, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetOutContainer, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetLanguage, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetError, "(JLjava/lang/String;)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetNumParameters, "(J)I"),
    TB_ENTRY(TB_SINT, GetSource, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, ParameterExist, "(JLjava/lang/String;)I"),
    TB_ENTRY(TB_SINT, GetParameter, "(JLjava/lang/String;)Ljava/lang/String;"),
    TB_ENTRY(TB_SINT, GetParameterName, "(JI)Ljava/lang/String;"),
};

const NativeEntry kCommandNatives[] = {
    TB_ENTRY(TB_CMD, GetCommandHandle, "()J"),
    TB_ENTRY(TB_CMD, SetError, "(JLjava/lang/String;ILjava/lang/String;)V"),
    TB_ENTRY(TB_CMD, Command, "(JLjava/lang/String;)Z"),
    TB_ENTRY(TB_CMD, GetResult, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetSessionId, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetClass, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetCommand, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetInContainer, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetOutContainer, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetLanguage, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetMachineName, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetMachineUser, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetError, "(JLjava/lang/String;)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetNumParameters, "(J)I"),
    TB_ENTRY(TB_CMD, GetParameterName, "(JI)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, GetSource, "(J)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, IsCommand,
             "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z"),
    TB_ENTRY(TB_CMD, ParameterExist, "(JLjava/lang/String;)Z"),
    TB_ENTRY(TB_CMD, GetParameter, "(JLjava/lang/String;)Ljava/lang/String;"),
    TB_ENTRY(TB_CMD, AddHttpHeader, "(JLjava/lang/String;Ljava/lang/String;)V"),
};

template <size_t N>
bool RegisterTable(JNIEnv* env, const char* class_name, const NativeEntry (&table)[N]) {
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    return TbFailWithException(env, std::string("the interface class ") + class_name +
                                        " is not on the class path:");
  }
  JNINativeMethod methods[N];
  for (size_t i = 0; i < N; ++i) {
    methods[i].name = const_cast<char*>(table[i].name);
    methods[i].signature = const_cast<char*>(table[i].signature);
    methods[i].fnPtr = table[i].function;
  }
  const bool registered = env->RegisterNatives(cls, methods, static_cast<jint>(N)) == 0;
  env->DeleteLocalRef(cls);
  if (!registered && env->ExceptionCheck()) {
    TbFailWithException(env, std::string("cannot register the natives of ") + class_name +
                                 " (it lacks one of them):");
  }
  return registered;
}

// The natives of the archive's Java API.

jlong JNICALL ApiCallHandle(JNIEnv*, jclass) { return CallHandle(); }

// HostMessages.message: a message of Java code for the library's message
// channel, passed on as it stands.
void JNICALL ApiMessage(JNIEnv* env, jclass, jstring text) {
  try {
    const std::string message = HostText(env, text);
    TbMessage(message.c_str());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Without memory for its text the message is dropped.
  }
}

// What the calling thread's render takes of `object`'s calls while its
// Render runs; null outside a render (another thread's call, or one after
// the render). The render keeps, at its end, what its own request set.
// Throws std::bad_alloc.
TbRenderResponse::Caller* CallerOf(JNIEnv* env, jobject object) {
  TbCallFrame* frame = TbCurrentCallFrame();
  if (frame == nullptr || !frame->response.open) return nullptr;
  std::vector<TbRenderResponse::Caller>& callers = frame->response.callers;
  for (TbRenderResponse::Caller& caller : callers) {
    if (env->IsSameObject(static_cast<jobject>(caller.ref), object)) return &caller;
  }
  callers.reserve(callers.size() + 1);
  jobject ref = TbNewGlobalRef(env, object);
  if (ref == nullptr) throw std::bad_alloc();
  callers.emplace_back();
  callers.back().ref = ref;
  return &callers.back();
}

// Fails the Java caller of a native with an OutOfMemoryError, unless an
// exception is pending already.
void ThrowNoMemory(JNIEnv* env, const char* what) {
  if (env->ExceptionCheck()) return;
  TbLocalRef<jclass> error(env, env->FindClass("java/lang/OutOfMemoryError"));
  if (error) env->ThrowNew(error, what);
}

// tbrend.hostStatus: the status of the render's answer. Java checked it.
void JNICALL ApiRenderStatus(JNIEnv* env, jobject request, jint status) {
  try {
    if (TbRenderResponse::Caller* caller = CallerOf(env, request)) caller->status = status;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ThrowNoMemory(env, "no memory for the status of the render's answer");
  }
}

// tbrend.hostHeader: a header of the render's answer. Java checked it.
void JNICALL ApiRenderHeader(JNIEnv* env, jobject request, jstring name, jstring value) {
  try {
    TbRenderResponse::Caller* caller = CallerOf(env, request);
    if (caller == nullptr) return;
    const std::string header = HostText(env, name);
    const std::string text = HostText(env, value);
    caller->headers.append(header).append(": ").append(text).append("\n");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ThrowNoMemory(env, "no memory for a header of the render's answer");
  }
}

// Registers the natives of the Java API where the archive has their classes:
// an archive without them is still served by the two tables.
void RegisterApiNatives(JNIEnv* env) {
  const NativeEntry entries[] = {
      {"callHandle", "()J", reinterpret_cast<void*>(&ApiCallHandle)},
      {"message", "(Ljava/lang/String;)V", reinterpret_cast<void*>(&ApiMessage)},
      {"hostStatus", "(I)V", reinterpret_cast<void*>(&ApiRenderStatus)},
      {"hostHeader", "(Ljava/lang/String;Ljava/lang/String;)V",
       reinterpret_cast<void*>(&ApiRenderHeader)},
  };
  const struct {
    const char* cls;
    const NativeEntry& entry;
  } natives[] = {{"com/ardenwick/tolbry/ServiceCommand", entries[0]},
                 {"com/ardenwick/tolbry/ServiceInterface", entries[0]},
                 {"com/ardenwick/tolbry/HostMessages", entries[1]},
                 {"com/ardenwick/tolbry/tbrend", entries[2]},
                 {"com/ardenwick/tolbry/tbrend", entries[3]}};
  for (const auto& native : natives) {
    JNINativeMethod method = {const_cast<char*>(native.entry.name),
                              const_cast<char*>(native.entry.signature), native.entry.function};
    TbLocalRef<jclass> cls(env, env->FindClass(native.cls));
    if (!cls || env->RegisterNatives(cls, &method, 1) != 0) TbClearException(env);
  }
}

}  // namespace

bool RegisterBridgeNatives(JNIEnv* env) {
  if (!RegisterTable(env, "com/ardenwick/tolbry/tbsint", kServiceInterfaceNatives) ||
      !RegisterTable(env, "com/ardenwick/tolbry/tbcmd", kCommandNatives)) {
    return false;
  }
  RegisterApiNatives(env);
  return true;
}
