/*
 * Runs one Java method, named by a text such as LOCATION/CLASS:METHOD, with the caller's service
 * interface as host object. TbRunMethod empties the thread's reason; RunMethod then opens a call
 * scope, parses the text, pushes the host object, attaches the thread, and loads, runs and unloads
 * the class. The result is 1 or 0.
 */
#include <memory>

#include "bridge/entry.h"
#include "bridge/java_env.h"
#include "bridge/jni_refs.h"
#include "bridge/last_error.h"
#include "bridge/thread_context.h"
#include "util/names.h"

// Splits at the last slash, then the class part at its first colon, so a colon in the location is
// left alone. "lib/Foo:run" gives "lib/", "Foo" and "run"; a missing or empty method, as in
// "Foo:", becomes main. Null returns 0 with the outputs untouched.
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
    // The class name takes its spelling from the file found. Without a slash, npos + 1 wraps to 0
    // and keeps the whole name.
    std::string stored = class_file.substr(class_file.rfind('/') + 1);
    className = stored.substr(0, stored.rfind('.'));
    return 1;
  }
  if (location.empty()) return 0;
  // Drops the closing slash, so "lib/" tries lib.jar. If that is not found either, the result is
  // still 1 and the location stays a directory.
  std::string archive = location.substr(0, location.size() - 1) + ".jar";
  if (GetNoCaseRealFileName(archive)) location = archive;
  return 1;
}

// Repeats the split to explain a 0 from ParseMethodName. It looks up no file, so its last text
// holds only after that failure.
std::string TbWhyNotAMethodSpecification(const char* specification) {
  if (specification == nullptr) return "no method specification was given";
  std::string work = specification;
  CleanString(work);
  SetDirName(work);
  const size_t slash = work.rfind('/');
  std::string name = slash == std::string::npos ? work : work.substr(slash + 1);
  name = name.substr(0, name.find(':'));
  CleanString(name);
  if (name.empty()) return "the method specification \"" + work + "\" names no class";
  return "no class file " + name + ".class in the current directory for \"" + work +
         "\" (a class elsewhere is written LOCATION/CLASS, LOCATION a directory or a jar without "
         ".jar)";
}

namespace {

int RunMethod(const char* specification, void* service_interface) {
  if (specification == nullptr) return TbFail("TbRunMethod needs a method specification; it was given null");
  if (service_interface == nullptr) {
    return TbFail("TbRunMethod needs a service interface; it was given null");
  }
  TbCallScope scope;
  if (!scope.ok()) return TbFail(TbNoCallReason());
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
  // Declared after `pushed`, so it is destroyed while the thread is attached.
  TbJavaEnv service;
  service.successIsOne = false;
  if (!service.LoadClass(location, class_name)) return 0;
  const int result = service.RunMethod(method_name, false);
  service.UnLoadClass();
  return result ? 1 : 0;
}

}  // namespace

extern "C" int TbRunMethod(const char* specification, void* service_interface) {
  // The first reason set in a call wins, so one left from an earlier call would hide this call's.
  TbClearReason();
  try {
    return TbEndCall(RunMethod(specification, service_interface));
  } catch (...) {
    return TbFail("TbRunMethod failed: no memory");
  }
}
