#include <string>

#include "bridge/base/jni_refs.h"
#include "bridge/calls/method_spec.h"
#include "bridge/services/java_env.h"
#include "bridge/services/service_contract.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "tbjava/tbjava.h"

namespace {

int CheckService(const char* service_path, const char** report) {
  if (report != nullptr) *report = "";
  if (service_path == nullptr) {
    return TbFail("TbCheckService needs a service path; it was given null");
  }
  TbCallScope scope("TbCheckService");
  if (!scope.ok()) return TbFail(scope.Why());
  std::string location, class_name, method_name;
  if (!ParseMethodName(service_path, location, class_name, method_name)) {
    return TbFail(TbWhyNotAMethodSpecification(service_path));
  }
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  // The check's local references go with it, also on a thread that stays
  // attached.
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) return TbFailWithException(env, "cannot check " + class_name + ":");
  // The report stays in the call's text after the call, until the thread's
  // next call at this depth.
  std::string& text = scope.Text();
  text.clear();
  // Declared after `scope`, so it is destroyed while the thread is attached.
  TbJavaEnv service;
  if (!service.LoadClass(location, class_name)) return 0;
  text = "class " + class_name + " from " + location +
         ": loaded; its static initialisers and its constructor ran\n";
  const TbContract contract = service.Contract();
  text += TbContractReport(contract);
  if (report != nullptr) *report = text.c_str();
  return contract.broken.empty() ? 1 : TbFail(contract.broken);
}

}  // namespace

extern "C" int TbCheckService(const char* service_path, const char** report) {
  return TbRunEntry("TbCheckService", [&] { return CheckService(service_path, report); });
}
