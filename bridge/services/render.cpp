#include "bridge/services/render.h"

#include <string>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/java_env.h"
#include "bridge/services/service_calls.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_state.h"

namespace {

constexpr char kRendererClass[] = "com/ardenwick/tolbry/tbrend";
constexpr char kRendererInit[] =
    "([BLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

// What a render needs of tbrend, found once per VM when the class has all of
// it; without them every render looks the parts up anew and fails as the
// class allows. Written by TbInitJava and TbFreeJava only.
struct RendererIds {
  jclass cls = nullptr;  // global reference, or null
  jmethodID init = nullptr;
  jfieldID reason = nullptr;
  jfieldID content_type = nullptr;
  jmethodID get_output = nullptr;
};
RendererIds renderer_ids;

// The text of a String field of `object`, if the field exists and holds a
// string. An absent field leaves its exception pending.
bool StringField(JNIEnv* env, jclass cls, jobject object, jfieldID known, const char* name,
                 std::string* text, jfieldID* found) {
  jfieldID field = known != nullptr ? known : env->GetFieldID(cls, name, "Ljava/lang/String;");
  *found = field;
  if (field == nullptr) return false;
  TbLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, field)));
  if (!value) return false;
  HostText(env, value, text);
  return true;
}

// Keeps of what the tbrend objects set during the Render that ended what
// `request` set, with no exception pending; after an exception nothing.
// Deletes the callers' references either way.
void KeepAnswerOf(JNIEnv* env, jobject request, TbRenderResponse* response) {
  const bool threw = env->ExceptionCheck();
  for (TbRenderResponse::Caller& caller : response->callers) {
    const jobject ref = static_cast<jobject>(caller.ref);
    if (!threw && env->IsSameObject(ref, request)) {
      response->status = caller.status;
      response->headers.swap(caller.headers);
    }
    TbDeleteGlobalRef(env, ref);
  }
  response->callers.clear();
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Tells the renderer why it failed, and the calling thread's reason too.
bool Refuse(TbRendererInt* renderer, const char* text) {
  renderer->SetError(text);
  TbFail(text);
  return false;
}

}  // namespace

bool TbJavaEnv::DoRender(TbRendererInt* renderer) {
  renderer->SetError("");
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) {
    renderer->SetError("Cannot get a valid java environment");
    TbFail(TbNoEnvironmentReason());
    return false;
  }
  std::string text;
  return Render(env, renderer, nullptr, &text, nullptr);
}

bool TbJavaEnv::DoRender(JNIEnv* env, TbRendererInt* renderer, bool* settled,
                         std::string* scratch, TbRenderResponse* response) {
  renderer->SetError("");
  return Render(env, renderer, settled, scratch, response);
}

bool TbJavaEnv::Render(JNIEnv* env, TbRendererInt* renderer, bool* settled, std::string* scratch,
                       TbRenderResponse* response) {
  if (settled != nullptr) *settled = false;
  // Resolved once: the class's Render does not change while it is loaded.
  // An absent Render leaves its exception pending for the end of the render.
  const TbMethodCache::Entry* render = render_.load(std::memory_order_acquire);
  if (render == nullptr && serviceObject != nullptr) render = Method(env, "Render", TbMethodKind::kRender);
  if (render == nullptr) {
    renderer->SetError("This is not a renderer service");
    TbFail(TbCause::kMethodMissing,
           className_ + " has no method boolean Render(tbrend): it is not a renderer service");
    return false;
  }
  if (findClassId == nullptr) return Refuse(renderer, "No find class method defined for the loader");
  const RendererIds* known = renderer_ids.cls != nullptr ? &renderer_ids : nullptr;
  TbLocalRef<jclass> found(env, known != nullptr ? nullptr : env->FindClass(kRendererClass));
  const jclass cls = known != nullptr ? known->cls : found.get();
  if (cls == nullptr) {
    TbClearException(env);
    return Refuse(renderer, "Cannot find the tbrend class");
  }
  jmethodID init = known != nullptr ? known->init : env->GetMethodID(cls, "<init>", kRendererInit);
  if (init == nullptr) {
    TbClearException(env);
    return Refuse(renderer, "Cannot get tbrend class constructor");
  }
  TbLocalRef<jstring> first(env, NewJavaString(env, OrEmpty(renderer->GetFirstText())));
  TbLocalRef<jstring> second(env, NewJavaString(env, OrEmpty(renderer->GetSecondText())));
  TbLocalRef<jstring> third(env, NewJavaString(env, OrEmpty(renderer->GetThirdText())));
  TbLocalRef<jstring> fourth(env, NewJavaString(env, OrEmpty(renderer->GetFourthText())));
  if (TbClearException(env)) return Refuse(renderer, "Cannot pass the render texts to java");
  const int asked = renderer->GetInputSize();
  // A new array, or none with an exception pending.
  TbLocalRef<jbyteArray> input(env, env->NewByteArray(asked));
  const char* bytes = renderer->GetInputBuffer();
  const int size = renderer->GetInputSize();
  if (!input || (bytes == nullptr && size > 0) || size != asked) {
    TbClearException(env);
    return Refuse(renderer, "Cannot pass the render input to java");
  }
  if (size > 0) env->SetByteArrayRegion(input, 0, size, reinterpret_cast<const jbyte*>(bytes));
  renderer->BeginRender();
  // The object, or none when the constructor threw.
  TbLocalRef<jobject> request(
      env, env->NewObject(cls, init, input.get(), first.get(), second.get(), third.get(),
                          fourth.get()));
  if (!request) {
    renderer->SetError("Cannot create tbrend class instance");
    if (env->ExceptionCheck()) return TbFailWithException(env, "the tbrend constructor threw");
    return TbFail("Cannot create tbrend class instance");
  }
  // The natives of tbrend take the calls of this thread from here on.
  if (response != nullptr) response->open = true;
  jboolean rendered;
  if (render->direct.cls != nullptr) {
    rendered = TbCallDirectRender(env, render->direct, request);
  } else if (render->handle != nullptr) {
    rendered = TbCallServiceRender(env, render->handle, serviceObject, classLoader, request);
  } else {
    TbContextLoaderScope context(env, classLoader);
    rendered = env->CallBooleanMethod(serviceObject, render->id, request.get());
  }
  if (response != nullptr) {
    response->open = false;
    // Only when the Render set something of its answer.
    if (!response->callers.empty()) KeepAnswerOf(env, request, response);
  }
  if (env->ExceptionCheck()) {
    renderer->SetError("Exception occured in Render method");
    return TbFailWithException(env, TbCause::kThrew, className_ + ".Render threw");
  }
  std::string& text = *scratch;
  jfieldID reason = known != nullptr ? known->reason : nullptr;
  if (!rendered) {
    // An absent Reason leaves its exception pending for the end of the call.
    if (StringField(env, cls, request, reason, "Reason", &text, &reason)) {
      renderer->SetError(text.c_str());
      return TbFail(TbCause::kReturnedFalse, className_ + ".Render refused: " + text);
    }
    return TbFail(TbCause::kReturnedFalse, className_ + ".Render returned false without a reason");
  }
  jfieldID content_type = known != nullptr ? known->content_type : nullptr;
  if (StringField(env, cls, request, content_type, "ContentType", &text, &content_type)) {
    renderer->SetContentType(text.c_str());
  }
  // Only a field looked up now can have failed.
  if (known == nullptr) TbClearException(env);
  jmethodID get_output = known != nullptr ? known->get_output
                                          : env->GetMethodID(cls, "GetOutputBuffer", "()[B");
  if (get_output == nullptr) return Refuse(renderer, "Cannot get java render output buffer");
  TbLocalRef<jbyteArray> output(
      env, static_cast<jbyteArray>(env->CallObjectMethod(request, get_output)));
  // An exception here stays pending for the end of the render; nothing is
  // copied.
  if (env->ExceptionCheck()) return true;
  if (settled != nullptr) *settled = true;
  if (!output) return true;
  const jsize length = env->GetArrayLength(output);
  char* target = renderer->AllocOutputBuffer(length);
  if (target == nullptr) return Refuse(renderer, "Cannot get a render output buffer");
  // Within the array's length: nothing is thrown.
  if (length > 0) env->GetByteArrayRegion(output, 0, length, reinterpret_cast<jbyte*>(target));
  return true;
}

void LoadRendererIds(JNIEnv* env) {
  renderer_ids = RendererIds();
  TbLocalRef<jclass> cls(env, env->FindClass(kRendererClass));
  if (!cls) {
    TbClearException(env);
    return;
  }
  RendererIds ids;
  // Each lookup that fails leaves an exception: stop at the first.
  if ((ids.init = env->GetMethodID(cls, "<init>", kRendererInit)) == nullptr ||
      (ids.reason = env->GetFieldID(cls, "Reason", "Ljava/lang/String;")) == nullptr ||
      (ids.content_type = env->GetFieldID(cls, "ContentType", "Ljava/lang/String;")) == nullptr ||
      (ids.get_output = env->GetMethodID(cls, "GetOutputBuffer", "()[B")) == nullptr) {
    TbClearException(env);
    return;
  }
  ids.cls = static_cast<jclass>(TbNewGlobalRef(env, cls));
  renderer_ids = ids;
}

void FreeRendererIds(JNIEnv* env) {
  if (env != nullptr) TbDeleteGlobalRef(env, renderer_ids.cls);
  renderer_ids = RendererIds();
}

