#include <memory>
#include <string>

#include "bridge/context_loader.h"
#include "bridge/entry.h"
#include "bridge/java_env.h"
#include "bridge/java_text.h"
#include "bridge/jni_refs.h"
#include "bridge/thread_context.h"

namespace {

constexpr char kRendererClass[] = "com/ardenwick/tolbry/tbrend";
constexpr char kRenderSignature[] = "(Lcom/ardenwick/tolbry/tbrend;)Z";
constexpr char kRendererInit[] =
    "([BLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

// The text of a String field of `object`, if the field exists and holds a
// string. An absent field leaves its exception pending.
bool StringField(JNIEnv* env, jclass cls, jobject object, const char* name, std::string* text) {
  jfieldID field = env->GetFieldID(cls, name, "Ljava/lang/String;");
  if (field == nullptr) return false;
  TbLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, field)));
  if (!value) return false;
  HostText(env, value, text);
  return true;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

bool TbJavaEnv::DoRender(TbRendererInt* renderer) {
  renderer->SetError("");
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) {
    renderer->SetError("Cannot get a valid java environment");
    return false;
  }
  // Resolved once: the class's Render does not change while it is loaded.
  jmethodID render = __atomic_load_n(&renderId, __ATOMIC_ACQUIRE);
  if (render == nullptr && serviceObject != nullptr) {
    TbLocalRef<jclass> cls(env, env->GetObjectClass(serviceObject));
    render = env->GetMethodID(cls, "Render", kRenderSignature);
    if (render != nullptr) __atomic_store_n(&renderId, render, __ATOMIC_RELEASE);
  }
  // An absent Render leaves its exception pending for the detach.
  if (render == nullptr) {
    renderer->SetError("This is not a renderer service");
    return false;
  }
  if (findClassId == nullptr) {
    renderer->SetError("No find class method defined for the loader");
    return false;
  }
  TbLocalRef<jclass> cls(env, env->FindClass(kRendererClass));
  if (!cls) {
    TbClearException(env);
    renderer->SetError("Cannot find the tbrend class");
    return false;
  }
  jmethodID init = env->GetMethodID(cls, "<init>", kRendererInit);
  if (init == nullptr) {
    TbClearException(env);
    renderer->SetError("Cannot get tbrend class constructor");
    return false;
  }
  TbLocalRef<jstring> first(env, NewJavaString(env, OrEmpty(renderer->GetFirstText())));
  TbLocalRef<jstring> second(env, NewJavaString(env, OrEmpty(renderer->GetSecondText())));
  TbLocalRef<jstring> third(env, NewJavaString(env, OrEmpty(renderer->GetThirdText())));
  TbLocalRef<jstring> fourth(env, NewJavaString(env, OrEmpty(renderer->GetFourthText())));
  if (TbClearException(env)) {
    renderer->SetError("Cannot pass the render texts to java");
    return false;
  }
  TbLocalRef<jbyteArray> input(env, env->NewByteArray(renderer->GetInputSize()));
  const char* bytes = renderer->GetInputBuffer();
  const int size = renderer->GetInputSize();
  if (!input || env->ExceptionCheck() || (bytes == nullptr && size > 0) ||
      size != env->GetArrayLength(input)) {
    TbClearException(env);
    renderer->SetError("Cannot pass the render input to java");
    return false;
  }
  if (size > 0) env->SetByteArrayRegion(input, 0, size, reinterpret_cast<const jbyte*>(bytes));
  renderer->BeginRender();
  TbLocalRef<jobject> request(
      env, env->NewObject(cls, init, input.get(), first.get(), second.get(), third.get(),
                          fourth.get()));
  if (env->ExceptionCheck() || !request) {
    TbClearException(env);
    renderer->SetError("Cannot create tbrend class instance");
    return false;
  }
  jboolean rendered;
  {
    TbContextLoaderScope context(env, classLoader);
    rendered = env->CallBooleanMethod(serviceObject, render, request.get());
  }
  if (TbClearException(env)) {
    renderer->SetError("Exception occured in Render method");
    return false;
  }
  std::string text;
  if (!rendered) {
    // An absent Reason leaves its exception pending for the detach.
    if (StringField(env, cls, request, "Reason", &text)) renderer->SetError(text.c_str());
    return false;
  }
  if (StringField(env, cls, request, "ContentType", &text)) renderer->SetContentType(text.c_str());
  TbClearException(env);
  jmethodID get_output = env->GetMethodID(cls, "GetOutputBuffer", "()[B");
  if (get_output == nullptr) {
    renderer->SetError("Cannot get java render output buffer");
    return false;
  }
  TbLocalRef<jbyteArray> output(
      env, static_cast<jbyteArray>(env->CallObjectMethod(request, get_output)));
  // An exception here stays pending for the detach; nothing is copied.
  if (env->ExceptionCheck() || !output) return true;
  const jsize length = env->GetArrayLength(output);
  char* target = renderer->AllocOutputBuffer(length);
  if (target == nullptr) {
    renderer->SetError("Cannot get a render output buffer");
    return false;
  }
  if (length > 0) env->GetByteArrayRegion(output, 0, length, reinterpret_cast<jbyte*>(target));
  return true;
}

int TbRender(TbRendererInt* renderer, std::string& serviceName) {
  TbCallScope scope;
  if (!scope.ok()) {
    renderer->SetError("Java service not initialized");
    return 0;
  }
  TbJavaEnv* service = EnvList.Find(serviceName);
  if (service == nullptr) {
    renderer->SetError("Java service not initialized");
    return 0;
  }
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) {
    renderer->SetError("Cannot get a valid java environment");
    return 0;
  }
  bool rendered;
  {
    // The render's local references go with it, also on a thread that
    // stays attached.
    TbLocalFrame frame(env, 16);
    if (!frame.ok()) {
      TbClearException(env);
      renderer->SetError("Cannot get a valid java environment");
      return 0;
    }
    rendered = service->DoRender(renderer);
  }
  // What the render left pending is printed and cleared here, as a detach
  // would, so that it never reaches Java code that called the host.
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  return rendered ? 1 : 0;
}

int TbsRender(void* renderer, const char* serviceName) {
  if (renderer == nullptr || serviceName == nullptr) return 0;
  try {
    auto* host = static_cast<TbRendererInt*>(renderer);
    TbCallScope scope;
    if (!scope.ok()) {
      host->SetError("Java service not initialized");
      return 0;
    }
    std::string& name = scope.Text();
    name = serviceName;
    return TbRender(host, name);
  } catch (...) {
    return 0;
  }
}
