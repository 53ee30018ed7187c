#include <string>
#include <string_view>

#include "bridge/calls/entry.h"
#include "bridge/services/env_list.h"
#include "bridge/services/java_env.h"
#include "bridge/services/metrics.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_list.h"

namespace {

// What `renderer` is when the calling thread's calls serve it as a host
// object of another family (so it is no renderer); null otherwise, which
// costs a look at the thread's state.
const char* WrongFamily(const void* renderer) {
  TbHostKind kind;
  if (!TbServesHost(TbPeekThreadState(), renderer, &kind)) return nullptr;
  return kind == TbHostKind::kCommand     ? "the TbServiceCommand of a TbsCommand"
         : kind == TbHostKind::kInterface ? "the TbServiceInterface of a TbRunMethod"
                                          : "a host object of a call";
}

// Fails `entry` for a renderer that is `what`. Returns 0.
int FailWrongFamily(const char* entry, const char* what) {
  return TbFail(std::string(entry) + ": the renderer is " + what +
                " that the calling thread serves, not a TbRendererInt");
}

// `failed` (0), for a render that fails before its call scope opens: what
// the calling thread's last render at this call depth set of its answer is
// forgotten, so that TbGetRenderResponse never reports it for this one.
int FailedEarly(int failed) {
  TbThreadState* state = TbThreadStateIfAny();
  if (state == nullptr) return failed;
  try {
    state->FrameAt(state->calls).response.Clear();
  } catch (...) {
    // No frame could be made: the render fails at its scope, and there is
    // nothing kept at that depth.
  }
  return failed;
}

// Renders through `service`, found under `serviceName` (null: none is), in
// the open call `scope`, on the thread's `env` (null: it could not be
// attached).
int RenderThrough(TbCallScope& scope, TbRendererInt* renderer, std::string_view serviceName,
                  TbJavaEnv* service, JNIEnv* env) {
  if (service == nullptr) {
    renderer->SetError("Java service not initialized");
    return TbFail(TbCause::kNotFound, "no service named \"" + std::string(serviceName) + "\"");
  }
  if (env == nullptr) {
    renderer->SetError("Cannot get a valid java environment");
    return TbFail(TbNoEnvironmentReason());
  }
  scope.Reached(env);
  // DoRender deletes every local reference it makes, so a thread that
  // stays attached keeps none.
  bool settled = false;
  const bool rendered =
      service->DoRender(env, renderer, &settled, &scope.Text(), &scope.frame().response);
  // What the render left pending is printed and cleared here, as a detach
  // would, so that it never reaches Java code that called the host.
  if (!settled && env->ExceptionCheck()) env->ExceptionDescribe();
  scope.Settled();
  return rendered ? 1 : 0;
}

// Renders in the open call `scope`.
int Render(TbCallScope& scope, TbRendererInt* renderer, std::string_view serviceName) {
  scope.frame().response.Clear();
  TbJavaEnv* service = EnvList.FindInCall(scope.state(), scope.frame(), serviceName);
  // A render for no service touches no JNI.
  JNIEnv* env = nullptr;
  if (service != nullptr && !TbAttachInCall(scope.state(), &env)) env = nullptr;
  TbCallRecord* record = service != nullptr ? service->Record() : nullptr;
  TbCallMeter meter(record != nullptr ? record : TbServiceRecord(serviceName, false),
                    TbCallKind::kRender);
  return meter.End(RenderThrough(scope, renderer, serviceName, service, env));
}

}  // namespace

int TbGetRenderResponse(const char** headers) {
  if (headers != nullptr) *headers = "";
  TbThreadState* state = TbThreadStateIfAny();
  if (state == nullptr) return 0;
  try {
    const TbRenderResponse& response = state->FrameAt(state->calls).response;
    if (headers != nullptr) *headers = response.headers.c_str();
    return response.status;
  } catch (...) {
    return 0;  // no frame at this depth: no render was made there
  }
}

int TbRender(TbRendererInt* renderer, std::string& serviceName) {
  return TbRunEntry("TbRender", [&] {
    if (renderer == nullptr) {
      return FailedEarly(TbFail("TbRender needs a renderer; it was given null"));
    }
    // Not called at all: its slots are those of another class.
    if (const char* what = WrongFamily(renderer)) {
      return FailedEarly(FailWrongFamily("TbRender", what));
    }
    TbCallScope scope("TbRender (Render)");
    if (!scope.ok()) {
      renderer->SetError("Java service not initialized");
      return FailedEarly(TbFail(scope.Why()));
    }
    return Render(scope, renderer, serviceName);
  });
}

int TbsRender(void* renderer, const char* serviceName) {
  return TbRunEntry("TbsRender", [&] {
    if (renderer == nullptr) {
      return FailedEarly(TbFail("TbsRender needs a renderer; it was given null"));
    }
    if (serviceName == nullptr) {
      return FailedEarly(TbFail("TbsRender needs a service name; it was given null"));
    }
    if (const char* what = WrongFamily(renderer)) {
      return FailedEarly(FailWrongFamily("TbsRender", what));
    }
    auto* host = static_cast<TbRendererInt*>(renderer);
    TbCallScope scope("TbsRender (Render)");
    if (!scope.ok()) {
      host->SetError("Java service not initialized");
      return FailedEarly(TbFail(scope.Why()));
    }
    return Render(scope, host, serviceName);
  });
}
