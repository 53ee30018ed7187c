#include "host/library.h"

#include <dlfcn.h>

namespace tbhost {

bool TbJavaLibrary::Open(const std::string& path, std::string* error) {
  path_ = path;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  init_java = reinterpret_cast<InitJavaFn>(Find("TbInitJava", error));
  free_java = reinterpret_cast<FreeJavaFn>(Find("TbFreeJava", error));
  detach_thread = reinterpret_cast<DetachThreadFn>(Find("TbDetachThread", error));
  return init_java != nullptr && free_java != nullptr && detach_thread != nullptr;
}

void* TbJavaLibrary::Find(const char* name, std::string* error) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) *error = path_ + " has no entry point " + name;
  return symbol;
}

}  // namespace tbhost
