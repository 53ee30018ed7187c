/*
 * Loads libtbjava and fills the function pointers through which the host calls it. Open must
 * succeed before a pointer is used or Find is called; Find does the lookups and words the errors.
 */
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
  // Lookups go on after a miss, and each miss overwrites *error, so it names the last missing
  // entry point.
  init_java = reinterpret_cast<InitJavaFn>(Find("TbInitJava", error));
  free_java = reinterpret_cast<FreeJavaFn>(Find("TbFreeJava", error));
  detach_thread = reinterpret_cast<DetachThreadFn>(Find("TbDetachThread", error));
  get_last_error = reinterpret_cast<GetTextFn>(Find("TbGetLastError", error));
  set_message_handler = reinterpret_cast<SetMessageHandlerFn>(Find("TbSetMessageHandler", error));
  get_version = reinterpret_cast<GetTextFn>(Find("TbGetVersion", error));
  // This is the address of the variable, not its value, so a VM started later is seen through it.
  vm_slot = static_cast<void* const*>(Find("jvm", error));
  dlerror();
  holds_classes = reinterpret_cast<HoldsClassesFn>(dlsym(handle_, kHoldsClassesSymbol));
  // Takes the message for a missing TbDumpThreads, so that the caller's *error stays untouched.
  std::string optional;
  dump_threads = reinterpret_cast<DumpThreadsFn>(Find("TbDumpThreads", &optional));
  return init_java != nullptr && free_java != nullptr && detach_thread != nullptr &&
         get_last_error != nullptr && set_message_handler != nullptr && get_version != nullptr &&
         vm_slot != nullptr;
}

void* TbJavaLibrary::Find(const char* name, std::string* error) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) *error = path_ + " has no entry point " + name;
  return symbol;
}

}  // namespace tbhost
