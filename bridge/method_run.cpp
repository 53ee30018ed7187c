#include <memory>

#include "bridge/entry.h"
#include "bridge/java_env.h"
#include "bridge/jni_refs.h"
#include "bridge/thread_context.h"
#include "util/names.h"

int ParseMethodName(const char* specification, std::string& location, std::string& className,
                    std::string& methodName) {
  if (specification == nullptr) return 0;
  location.clear();
  className.clear();
  methodName.clear();
  std::string work = specification;
  CleanString(work);
  SetDirName(work);
  const size_t slash = work.rfind('/');
  if (slash == std::string::npos) {
    className = work;
  } else {
    location = work.substr(0, slash);
    className = work.substr(slash + 1);
    CleanString(location);
    CleanString(className);
  }
  if (className.empty()) return 0;
  methodName = "main";
  const size_t colon = className.find(':');
  if (colon != std::string::npos) {
    methodName = className.substr(colon + 1);
    className.resize(colon);
    CleanString(className);
    CleanString(methodName);
  }
  if (className.empty()) return 0;
  if (methodName.empty()) methodName = "main";
  AddDirSuffix(location);

  std::string class_file = location + className + ".class";
  if (GetNoCaseRealFileName(class_file)) {
    std::string stored = class_file.substr(class_file.rfind('/') + 1);
    className = stored.substr(0, stored.rfind('.'));
    return 1;
  }
  if (location.empty()) return 0;
  std::string archive = location.substr(0, location.size() - 1) + ".jar";
  if (GetNoCaseRealFileName(archive)) location = archive;
  return 1;
}

extern "C" int TbRunMethod(const char* specification, void* service_interface) {
  if (specification == nullptr || service_interface == nullptr) return 0;
  try {
    TbCallScope scope;
    if (!scope.ok()) return 0;
    std::string location, class_name, method_name;
    if (!ParseMethodName(specification, location, class_name, method_name)) return 0;
    // The host object is pushed as a TbServiceInterface, which the natives of
    // tbsint call.
    TbPushedHost pushed(service_interface, TbHostKind::kInterface);
    if (!pushed.ok()) return 0;
    JNIEnv* env = nullptr;
    if (!MyAttachCurrentThread(&env)) return 0;
    // The run's local references go with it, also on a thread that stays
    // attached.
    TbLocalFrame frame(env, 16);
    if (!frame.ok()) {
      TbClearException(env);
      return 0;
    }
    // Declared after `pushed`, so it is destroyed while the thread is attached.
    TbJavaEnv service;
    service.successIsOne = false;
    if (!service.LoadClass(location, class_name)) return 0;
    const int result = service.RunMethod(method_name, false);
    service.UnLoadClass();
    return result ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
