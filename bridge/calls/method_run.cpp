#include "bridge/base/jni_refs.h"
#include "bridge/calls/method_spec.h"
#include "tbjava/tbjava.h"
#include "bridge/services/java_env.h"
#include "bridge/services/metrics.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_list.h"

namespace {

// Loads the class, runs the method and unloads the class again.
// REQUIRES: the thread is attached, inside the caller's push.
int RunClass(const std::string& location, const std::string& class_name,
             const std::string& method_name, TbCallRecord* record) {
  // Made inside the caller's push, so it is destroyed while the thread is
  // attached.
  TbJavaEnv service;
  service.successIsOne = false;
  service.UseRecord(record);
  if (!service.LoadClass(location, class_name)) return 0;
  const int result = service.RunMethod(method_name, false);
  service.UnLoadClass();
  return result ? 1 : 0;
}

int RunMethod(const char* specification, void* service_interface) {
  if (specification == nullptr) return TbFail("TbRunMethod needs a method specification; it was given null");
  if (service_interface == nullptr) {
    return TbFail("TbRunMethod needs a service interface; it was given null");
  }
  TbCallScope scope("TbRunMethod");
  if (!scope.ok()) return TbFail(scope.Why());
  TbHostKind kind;
  if (TbServesHost(scope.state(), service_interface, &kind) && kind == TbHostKind::kCommand) {
    // Its natives would call it through the slots of a TbServiceInterface.
    return TbFail(
        "TbRunMethod: the service interface is the TbServiceCommand of a TbsCommand that the "
        "calling thread serves, not a TbServiceInterface");
  }
  std::string location, class_name, method_name;
  if (!ParseMethodName(specification, location, class_name, method_name)) {
    return TbFail(TbWhyNotAMethodSpecification(specification));
  }
  // The host object is pushed as a TbServiceInterface, which the natives of
  // tbsint call.
  TbPushedHost pushed(service_interface, TbHostKind::kInterface);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());
  JNIEnv* env = nullptr;
  if (!MyAttachCurrentThread(&env)) return TbFail(TbNoEnvironmentReason());
  // The run's local references go with it, also on a thread that stays
  // attached.
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) return TbFailWithException(env, "cannot run " + class_name + ":");
  TbCallRecord* record = TbClassRecord(class_name);
  TbCallMeter meter(record, TbCallKind::kRun, method_name.c_str());
  return meter.End(RunClass(location, class_name, method_name, record));
}

}  // namespace

extern "C" int TbRunMethod(const char* specification, void* service_interface) {
  return TbRunEntry("TbRunMethod", [&] { return RunMethod(specification, service_interface); });
}
