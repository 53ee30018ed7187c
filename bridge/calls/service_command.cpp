#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/calls/entry.h"
#include "bridge/calls/method_spec.h"
#include "bridge/services/env_list.h"
#include "bridge/services/java_env.h"
#include "bridge/services/metrics.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_list.h"

namespace {

constexpr char kServiceName[] = "TB_JAVA_SERVICE_NAME";
constexpr char kServicePath[] = "TB_JAVA_SERVICE_PATH";
constexpr char kSystemClass[] = "SYSTEM";
constexpr int kServerSource = 4;
constexpr int kServicePathSize = 1024;
// The longest service name a host may announce; a longer (or negative)
// size fails the command before anything is allocated.
constexpr int kMaxServiceName = 64 * 1024;

std::string NoService(const std::string& name) { return "no service named \"" + name + "\""; }

// The figures that a call of `service`, found under `name`, counts in.
TbCallRecord* RecordOf(const TbJavaEnv* service, std::string_view name) {
  TbCallRecord* record = service != nullptr ? service->Record() : nullptr;
  return record != nullptr ? record : TbServiceRecord(name, false);
}

// TB_INIT_SERVICE once the thread has pushed its command: starts the service
// and registers it unless one is registered under the name already.
int LoadService(const std::string& name, const std::string& location, const std::string& class_name,
                TbCallRecord* record) {
  if (EnvList.Find(name) != nullptr) return 1;
  // Made inside the caller's push, so a failed service is destroyed while the
  // thread is still attached.
  std::unique_ptr<TbJavaEnv> service = TbStartService(name, location, class_name, record);
  if (service == nullptr) return 0;
  if (!EnvList.Register(name, service.release())) {
    return TbFail("no memory to register the service \"" + name + "\"");
  }
  return 1;
}

// TB_EXIT_SERVICE of `service` (null: none is registered under `name`).
int ExitService(TbJavaEnv* service, const std::string& name) {
  if (service == nullptr) return TbFail(TbCause::kNotFound, NoService(name));
  if (!service->Run("Exit", true)) return 0;
  // Commands still running on other threads keep it until they return.
  EnvList.RemoveJavaEnv(name);
  return 1;
}

}  // namespace

bool TbServiceLocation(TbServiceCommand* command, const std::string& serviceName,
                       std::string* location, std::string* className) {
  char path[kServicePathSize];
  path[0] = '\0';
  int needed = 0;
  command->GetParameter(kServicePath, path, kServicePathSize, &needed);
  path[kServicePathSize - 1] = '\0';
  // A path that does not fit is not written: it would pass for an empty one.
  if (needed >= kServicePathSize) {
    return TbFail("service \"" + serviceName +
                  "\": the parameter TB_JAVA_SERVICE_PATH is too long (" +
                  std::to_string(needed) + " bytes; at most " +
                  std::to_string(kServicePathSize - 1) + ")");
  }
  if (path[0] == '\0') {
    return TbFail("service \"" + serviceName + "\": the parameter TB_JAVA_SERVICE_PATH is empty");
  }
  std::string method_name;
  if (!ParseMethodName(path, *location, *className, method_name)) {
    return TbFail("service \"" + serviceName + "\": " + TbWhyNotAMethodSpecification(path));
  }
  return true;
}

std::unique_ptr<TbJavaEnv> TbStartService(const std::string& serviceName,
                                          const std::string& location, const std::string& className,
                                          TbCallRecord* record) {
  std::unique_ptr<TbJavaEnv> service(new TbJavaEnv);
  service->UseRecord(record);
  if (!service->LoadClass(location, className)) return nullptr;
  // A method that a later call would miss fails the init, not that call.
  const std::string broken = service->Contract().broken;
  if (!broken.empty()) {
    TbFail(TbCause::kMethodMissing, broken);
    return nullptr;
  }
  service->BecomeService(serviceName);
  if (!service->Run("Init", true)) return nullptr;
  return service;
}

int TbInitService(TbServiceCommand* command, std::string& serviceName) {
  std::string location, class_name;
  if (!TbServiceLocation(command, serviceName, &location, &class_name)) return 0;

  TbPushedHost pushed(command, TbHostKind::kCommand);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());
  TbCallRecord* record = TbServiceRecord(serviceName, true);
  TbCallMeter meter(record, TbCallKind::kInit);
  return meter.End(LoadService(serviceName, location, class_name, record));
}

int TbExitService(TbServiceCommand* command, std::string& serviceName) {
  TbPushedHost pushed(command, TbHostKind::kCommand);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());
  TbJavaEnv* service = EnvList.Find(serviceName);
  TbCallMeter meter(RecordOf(service, serviceName), TbCallKind::kExit);
  return meter.End(ExitService(service, serviceName));
}

int TbCommand(TbServiceCommand* command, std::string& serviceName) {
  TbJavaEnv* service = EnvList.Find(serviceName);
  TbPushedHost pushed(command, TbHostKind::kCommand);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());
  TbCallMeter meter(RecordOf(service, serviceName), TbCallKind::kCommand);
  const int result = service == nullptr ? TbFail(TbCause::kNotFound, NoService(serviceName))
                                        : (service->Run("Command", true) ? 1 : 0);
  return meter.End(result);
}

namespace {

// Names that fit are read into a buffer on the stack.
constexpr int kStackNameSize = 128;

// strnlen(buffer, size) for a name in a stack buffer of kStackNameSize
// bytes, inline, a word at a time: the first zero byte of a word is the
// lowest one that (word - 0x01...) & ~word & 0x80... marks.
// REQUIRES: size <= kStackNameSize.
size_t StackNameLength(const char* buffer, size_t size) {
  static_assert(kStackNameSize % 8 == 0, "the buffer holds whole words");
  for (size_t at = 0; at < size; at += 8) {
    uint64_t word;
    memcpy(&word, buffer + at, sizeof(word));
    const uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    if (zero != 0) {
      const size_t length = at + static_cast<size_t>(__builtin_ctzll(zero) >> 3);
      return length < size ? length : size;
    }
  }
  return size;
}

// An ordinary command in the open call `scope`: TbCommand, with the thread's
// state, frame and environment taken once.
int RunCommand(TbCallScope& scope, TbServiceCommand* command, std::string_view serviceName) {
  TbThreadState* state = scope.state();
  TbJavaEnv* service = EnvList.FindInCall(state, scope.frame(), serviceName);
  JNIEnv* env = nullptr;
  if (!TbAttachInCall(state, &env)) return TbFail(TbNoEnvironmentReason());
  scope.Reached(env);
  TbPushedHostInCall pushed(state, command, TbHostKind::kCommand);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());
  TbCallMeter meter(RecordOf(service, serviceName), TbCallKind::kCommand);
  int result;
  if (service == nullptr) {
    result = TbFail(TbCause::kNotFound, NoService(std::string(serviceName)));
  } else {
    result = service->RunCommand(env);
    scope.Settled();
  }
  return meter.End(result);
}

int Command(TbServiceCommand* command) {
  if (command == nullptr) return TbFail("TbsCommand needs a command object; it was given null");
  // The scope keeps the service that this call finds alive until it returns.
  TbCallScope scope;
  if (!scope.ok()) return TbFail(scope.Why());
  int needed = 0;
  command->GetParameter(kServiceName, nullptr, 0, &needed);
  if (needed < 0 || needed > kMaxServiceName) {
    return TbFail("the host announced a service name of " + std::to_string(needed) +
                  " bytes (at most " + std::to_string(kMaxServiceName) + ")");
  }
  // The host writes the name with its NUL into a buffer of zeros, of the
  // size it announced and 10 bytes more.
  const int size = needed + 10;
  alignas(8) char stack_name[kStackNameSize] = {};
  char* buffer = stack_name;
  if (size > kStackNameSize) {
    std::string& text = scope.Text();
    text.assign(static_cast<size_t>(size), '\0');
    buffer = &text[0];
  }
  command->GetParameter(kServiceName, buffer, size, nullptr);
  const size_t length = buffer == stack_name ? StackNameLength(buffer, static_cast<size_t>(size))
                                              : strnlen(buffer, static_cast<size_t>(size));
  const std::string_view name(buffer, length);
  const bool init = command->IsCommand(kSystemClass, "TB_INIT_SERVICE", kServerSource);
  if (init || command->IsCommand(kSystemClass, "TB_EXIT_SERVICE", kServerSource)) {
    std::string& service_name = scope.Text();
    if (buffer == service_name.data()) {
      service_name.resize(name.size());
    } else {
      service_name.assign(name.data(), name.size());
    }
    scope.Name(init ? "TbsCommand TB_INIT_SERVICE (Init)" : "TbsCommand TB_EXIT_SERVICE (Exit)");
    return init ? TbInitService(command, service_name) : TbExitService(command, service_name);
  }
  return RunCommand(scope, command, name);
}

}  // namespace

extern "C" int TbsCommand(TbServiceCommand* command) {
  return TbRunEntry("TbsCommand", [command] { return Command(command); });
}

