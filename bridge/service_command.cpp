/*
 * Dispatches host commands to named Java services. TbsCommand reads the service name from the
 * command and picks start, stop or ordinary command; each handler pushes the command as the
 * thread's host object before running Java. A service enters EnvList only after its Init succeeds,
 * and leaves it only after its Exit does. Results are 1 for success and 0 for failure.
 */
#include <cstring>
#include <memory>

#include "bridge/entry.h"
#include "bridge/java_env.h"
#include "bridge/thread_context.h"

namespace {

constexpr char kServiceName[] = "TB_JAVA_SERVICE_NAME";
constexpr char kServicePath[] = "TB_JAVA_SERVICE_PATH";
constexpr char kSystemClass[] = "SYSTEM";
constexpr int kServerSource = 4;
constexpr int kServicePathSize = 1024;

}  // namespace

int TbInitService(TbServiceCommand* command, std::string& serviceName) {
  char path[kServicePathSize];
  path[0] = '\0';
  command->GetParameter(kServicePath, path, kServicePathSize, nullptr);
  // Guarantees termination: a value filling all 1024 bytes is cut to 1023 characters.
  path[kServicePathSize - 1] = '\0';
  if (path[0] == '\0') return 0;
  std::string location, class_name, method_name;
  if (!ParseMethodName(path, location, class_name, method_name)) return 0;

  TbPushedHost pushed(command);
  if (!pushed.ok()) return 0;
  // Starting a registered name again succeeds without loading the class or running Init a second
  // time, though the path must still parse.
  if (EnvList.Find(serviceName) != nullptr) return 1;
  // Declared after `pushed`, so a failed service is destroyed while the
  // thread is still attached.
  std::unique_ptr<TbJavaEnv> service(new TbJavaEnv);
  if (!service->LoadClass(location, class_name)) return 0;
  if (!service->RunMethod("Init", true)) return 0;
  EnvList.AddJavaEnv(serviceName, service.release());
  return 1;
}

int TbExitService(TbServiceCommand* command, std::string& serviceName) {
  TbPushedHost pushed(command);
  if (!pushed.ok()) return 0;
  std::shared_ptr<TbJavaEnv> service = EnvList.Find(serviceName);
  if (service == nullptr) return 0;
  // A failing Exit leaves the service registered, so it keeps taking commands and can be stopped
  // again later.
  if (!service->RunMethod("Exit", true)) return 0;
  // The service goes with the last command that still uses it.
  EnvList.RemoveJavaEnv(serviceName);
  return 1;
}

int TbCommand(TbServiceCommand* command, std::string& serviceName) {
  std::shared_ptr<TbJavaEnv> service = EnvList.Find(serviceName);
  TbPushedHost pushed(command);
  if (!pushed.ok()) return 0;
  // An unknown service gives 0, just like a failed method.
  const int result = service != nullptr && service->RunMethod("Command", true) ? 1 : 0;
  // Let go while the thread is attached: the last user of a removed service
  // destroys it.
  service.reset();
  return result;
}

extern "C" int TbsCommand(TbServiceCommand* command) {
  if (command == nullptr) return 0;
  int needed = 0;
  command->GetParameter(kServiceName, nullptr, 0, &needed);
  // Keeps the buffer at 10 bytes or more. With 7 reported, 17 are allocated, and the resize below
  // cuts the string at its first NUL, so the padding never becomes part of the lookup key.
  if (needed < 0) needed = 0;
  std::string service_name(static_cast<size_t>(needed) + 10, '\0');
  command->GetParameter(kServiceName, &service_name[0], needed + 10, nullptr);
  service_name.resize(strnlen(service_name.c_str(), service_name.size()));
  if (command->IsCommand(kSystemClass, "TB_INIT_SERVICE", kServerSource)) {
    return TbInitService(command, service_name);
  }
  if (command->IsCommand(kSystemClass, "TB_EXIT_SERVICE", kServerSource)) {
    return TbExitService(command, service_name);
  }
  return TbCommand(command, service_name);
}
