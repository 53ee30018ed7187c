#include <string>
#include <string_view>

#include "bridge/calls/entry.h"
#include "bridge/services/env_list.h"
#include "bridge/services/java_env.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"

namespace {

// Renders in the open call `scope`.
int Render(TbCallScope& scope, TbRendererInt* renderer, std::string_view serviceName) {
  TbJavaEnv* service = EnvList.FindInCall(scope.state(), scope.frame(), serviceName);
  if (service == nullptr) {
    renderer->SetError("Java service not initialized");
    return TbFail("no service named \"" + std::string(serviceName) + "\"");
  }
  JNIEnv* env = nullptr;
  if (!TbAttachInCall(scope.state(), &env)) {
    renderer->SetError("Cannot get a valid java environment");
    return TbFail(TbNoEnvironmentReason());
  }
  scope.Reached(env);
  // DoRender deletes every local reference it makes, so a thread that
  // stays attached keeps none.
  bool settled = false;
  const bool rendered = service->DoRender(env, renderer, &settled, &scope.Text());
  // What the render left pending is printed and cleared here, as a detach
  // would, so that it never reaches Java code that called the host.
  if (!settled && env->ExceptionCheck()) env->ExceptionDescribe();
  scope.Settled();
  return rendered ? 1 : 0;
}

}  // namespace

int TbRender(TbRendererInt* renderer, std::string& serviceName) {
  return TbRunEntry("TbRender", [&] {
    if (renderer == nullptr) return TbFail("TbRender needs a renderer; it was given null");
    TbCallScope scope("TbRender (Render)");
    if (!scope.ok()) {
      renderer->SetError("Java service not initialized");
      return TbFail(scope.Why());
    }
    return Render(scope, renderer, serviceName);
  });
}

int TbsRender(void* renderer, const char* serviceName) {
  return TbRunEntry("TbsRender", [&] {
    if (renderer == nullptr) return TbFail("TbsRender needs a renderer; it was given null");
    if (serviceName == nullptr) return TbFail("TbsRender needs a service name; it was given null");
    auto* host = static_cast<TbRendererInt*>(renderer);
    TbCallScope scope("TbsRender (Render)");
    if (!scope.ok()) {
      host->SetError("Java service not initialized");
      return TbFail(scope.Why());
    }
    return Render(scope, host, serviceName);
  });
}
