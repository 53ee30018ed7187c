/*
 * Runs one render request of the host through a Java service object and hands the produced bytes
 * back. TbsRender takes a C string and calls TbRender, which calls Render; that finds the service
 * in EnvList, attaches the thread and opens a local reference frame around DoRender. DoRender
 * copies texts and input into a Java request object, calls the service's method on it, then reads
 * the results from the same object. Failures return 0, with a reason recorded for the calling
 * thread and, in most cases, an error text on the renderer.
 */
#include <memory>
#include <string>

#include "bridge/context_loader.h"
#include "bridge/entry.h"
#include "bridge/java_env.h"
#include "bridge/java_text.h"
#include "bridge/jni_refs.h"
#include "bridge/last_error.h"
#include "bridge/thread_context.h"

namespace {

constexpr char kRendererClass[] = "com/ardenwick/tolbry/tbrend";
constexpr char kRenderSignature[] = "(Lcom/ardenwick/tolbry/tbrend;)Z";
// One byte array, then four strings, returning void. The NewObject call in DoRender passes its
// arguments in exactly this order, and as they are variadic the compiler does not check them
// against this text.
constexpr char kRendererInit[] =
    "([BLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

// The text of a String field of `object`, if the field exists and holds a
// string. An absent field leaves its exception pending.
bool StringField(JNIEnv* env, jclass cls, jobject object, const char* name, std::string* text) {
  // `text` is written only when the result is true, so a caller may keep what it held before.
  // GetFieldID throws when the field is absent; a field holding null returns false with nothing
  // pending.
  jfieldID field = env->GetFieldID(cls, name, "Ljava/lang/String;");
  if (field == nullptr) return false;
  TbLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, field)));
  if (!value) return false;
  HostText(env, value, text);
  return true;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Tells the renderer why it failed, and the calling thread's reason too.
bool Refuse(TbRendererInt* renderer, const char* text) {
  renderer->SetError(text);
  TbFail(text);
  return false;
}

}  // namespace

// Callers must supply a local frame and deal with a pending exception afterwards, since several
// paths return with one, even with true. The error text is emptied first so that one from an
// earlier render cannot be taken for this one's.
bool TbJavaEnv::DoRender(TbRendererInt* renderer) {
  renderer->SetError("");
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) {
    renderer->SetError("Cannot get a valid java environment");
    TbFail(TbNoEnvironmentReason());
    return false;
  }
  // Resolved once: the class's Render does not change while it is loaded.
  jmethodID render = __atomic_load_n(&renderId, __ATOMIC_ACQUIRE);
  // Two threads may both find no cached ID and look it up; they store the same value, so no lock
  // is needed. A null serviceObject skips the lookup and ends in the same refusal as a class
  // without the method.
  if (render == nullptr && serviceObject != nullptr) {
    TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
    render = env->GetMethodID(cls, "Render", kRenderSignature);
    if (render != nullptr) __atomic_store_n(&renderId, render, __ATOMIC_RELEASE);
  }
  // An absent Render leaves its exception pending for the detach.
  if (render == nullptr) {
    renderer->SetError("This is not a renderer service");
    TbFail(className_ + " has no method boolean Render(tbrend): it is not a renderer service");
    return false;
  }
  if (findClassId == nullptr) return Refuse(renderer, "No find class method defined for the loader");
  TbLocalRef<jclass> cls(env, env->FindClass(kRendererClass));
  if (!cls) {
    TbClearException(env);
    return Refuse(renderer, "Cannot find the tbrend class");
  }
  jmethodID init = env->GetMethodID(cls, "<init>", kRendererInit);
  if (init == nullptr) {
    TbClearException(env);
    return Refuse(renderer, "Cannot get tbrend class constructor");
  }
  TbLocalRef<jstring> first(env, NewJavaString(env, OrEmpty(renderer->GetFirstText())));
  TbLocalRef<jstring> second(env, NewJavaString(env, OrEmpty(renderer->GetSecondText())));
  TbLocalRef<jstring> third(env, NewJavaString(env, OrEmpty(renderer->GetThirdText())));
  TbLocalRef<jstring> fourth(env, NewJavaString(env, OrEmpty(renderer->GetFourthText())));
  if (TbClearException(env)) return Refuse(renderer, "Cannot pass the render texts to java");
  TbLocalRef<jbyteArray> input(env, env->NewByteArray(renderer->GetInputSize()));
  const char* bytes = renderer->GetInputBuffer();
  const int size = renderer->GetInputSize();
  // The size was asked for twice, so the array is compared with the second answer before that many
  // bytes are copied. A null buffer is fine with size 0 but refused with size 5. The null test on
  // `input` comes first because GetArrayLength needs a real array.
  if (!input || env->ExceptionCheck() || (bytes == nullptr && size > 0) ||
      size != env->GetArrayLength(input)) {
    TbClearException(env);
    return Refuse(renderer, "Cannot pass the render input to java");
  }
  if (size > 0) env->SetByteArrayRegion(input, 0, size, reinterpret_cast<const jbyte*>(bytes));
  // Reached only once the texts and input have been copied to Java; a refusal above returns
  // without this call.
  renderer->BeginRender();
  TbLocalRef<jobject> request(
      env, env->NewObject(cls, init, input.get(), first.get(), second.get(), third.get(),
                          fourth.get()));
  if (env->ExceptionCheck() || !request) {
    renderer->SetError("Cannot create tbrend class instance");
    if (env->ExceptionCheck()) return TbFailWithException(env, "the tbrend constructor threw");
    return TbFail("Cannot create tbrend class instance");
  }
  jboolean rendered;
  {
    // The braces end the loader scope right after the call, before the exception check and the
    // reading of results.
    TbContextLoaderScope context(env, classLoader);
    rendered = env->CallBooleanMethod(serviceObject, render, request.get());
  }
  // Must precede any use of `rendered`, whose value means nothing while an exception is pending.
  if (env->ExceptionCheck()) {
    renderer->SetError("Exception occured in Render method");
    return TbFailWithException(env, className_ + ".Render threw");
  }
  std::string text;
  if (!rendered) {
    // An absent Reason leaves its exception pending for the end of the call.
    if (StringField(env, cls, request, "Reason", &text)) {
      renderer->SetError(text.c_str());
      return TbFail(className_ + ".Render refused: " + text);
    }
    return TbFail(className_ + ".Render returned false without a reason");
  }
  // The content type is optional: without one the renderer's is left alone. A missing field has
  // thrown by now, and that must be cleared before the method lookup below.
  if (StringField(env, cls, request, "ContentType", &text)) renderer->SetContentType(text.c_str());
  TbClearException(env);
  jmethodID get_output = env->GetMethodID(cls, "GetOutputBuffer", "()[B");
  if (get_output == nullptr) return Refuse(renderer, "Cannot get java render output buffer");
  TbLocalRef<jbyteArray> output(
      env, static_cast<jbyteArray>(env->CallObjectMethod(request, get_output)));
  // An exception here stays pending for the detach; nothing is copied.
  if (env->ExceptionCheck() || !output) return true;
  // An empty array is still a result: the renderer is asked for a buffer of length 0, and a null
  // answer is refused as for any other length. Only the copy is skipped.
  const jsize length = env->GetArrayLength(output);
  char* target = renderer->AllocOutputBuffer(length);
  if (target == nullptr) return Refuse(renderer, "Cannot get a render output buffer");
  if (length > 0) env->GetByteArrayRegion(output, 0, length, reinterpret_cast<jbyte*>(target));
  return true;
}

namespace {

int Render(TbRendererInt* renderer, std::string& serviceName) {
  TbCallScope scope;
  if (!scope.ok()) {
    renderer->SetError("Java service not initialized");
    return TbFail(TbNoCallReason());
  }
  TbJavaEnv* service = EnvList.Find(serviceName);
  if (service == nullptr) {
    renderer->SetError("Java service not initialized");
    return TbFail("no service named \"" + serviceName + "\"");
  }
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) {
    renderer->SetError("Cannot get a valid java environment");
    return TbFail(TbNoEnvironmentReason());
  }
  bool rendered;
  {
    // The render's local references go with it, also on a thread that
    // stays attached.
    TbLocalFrame frame(env, 16);
    // DoRender's own references peak at eight of the 16: the class, four texts, the input, the
    // request, and one field value or the output.
    if (!frame.ok()) {
      renderer->SetError("Cannot get a valid java environment");
      return TbFailWithException(env, "no local frame for the render:");
    }
    rendered = service->DoRender(renderer);
  }
  // What the render left pending is printed and cleared here, as a detach
  // would, so that it never reaches Java code that called the host.
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  // Printing the exception does not alter the result: a render whose GetOutputBuffer threw still
  // returns 1, with no output copied.
  return rendered ? 1 : 0;
}

}  // namespace

// Clearing the reason first keeps an earlier call's failure from being reported for this one. The
// catch stops C++ exceptions from crossing into the host.
int TbRender(TbRendererInt* renderer, std::string& serviceName) {
  TbClearReason();
  if (renderer == nullptr) return TbFail("TbRender needs a renderer; it was given null");
  try {
    return TbEndCall(Render(renderer, serviceName));
  } catch (...) {
    return TbFail("TbRender failed: no memory");
  }
}

int TbsRender(void* renderer, const char* serviceName) {
  TbClearReason();
  if (renderer == nullptr) return TbFail("TbsRender needs a renderer; it was given null");
  if (serviceName == nullptr) return TbFail("TbsRender needs a service name; it was given null");
  try {
    // The cast is unchecked: the pointer must have been a TbRendererInt* when it became void*.
    auto* host = static_cast<TbRendererInt*>(renderer);
    TbCallScope scope;
    if (!scope.ok()) {
      host->SetError("Java service not initialized");
      return TbFail(TbNoCallReason());
    }
    // The name is held in the scope's own string, so `scope` has to outlive the TbRender call,
    // which opens a second scope inside this one.
    std::string& name = scope.Text();
    name = serviceName;
    return TbRender(host, name);
  } catch (...) {
    return TbFail("TbsRender failed: no memory");
  }
}
