// The host of the start-up cases: a process that does what an application
// server does on its way to its first command, and nothing else. It opens
// libtbjava with dlopen, starts the VM through TbInitJava, starts one
// service, runs one command on it, writes "done" to standard output (the
// benchmark's clock stops there), then frees the VM.
//
// Usage: startup_host LIBRARY INSTALL_DIR JAVA_HOME JVM SERVICE_PATH [OPTIONS]
// OPTIONS is TbInitJava's option text. Exit status 0 when the command
// succeeded; otherwise the library's reason goes to standard error.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_hosts.h"

namespace {

using InitJavaFn = int (*)(const char*, const char*, const char*, const char*, const char*,
                           const char*);
using CommandFn = int (*)(void*);
using FreeJavaFn = void (*)();
using LastErrorFn = const char* (*)();

int Fail(const char* step, LastErrorFn last_error) {
  fprintf(stderr, "startup_host: %s failed: %s\n", step,
          last_error != nullptr ? last_error() : dlerror());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    fprintf(stderr,
            "usage: startup_host LIBRARY INSTALL_DIR JAVA_HOME JVM SERVICE_PATH [OPTIONS]\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail("dlopen", nullptr);
  const auto init_java = reinterpret_cast<InitJavaFn>(dlsym(library, "TbInitJava"));
  const auto command = reinterpret_cast<CommandFn>(dlsym(library, "TbsCommand"));
  const auto free_java = reinterpret_cast<FreeJavaFn>(dlsym(library, "TbFreeJava"));
  const auto last_error = reinterpret_cast<LastErrorFn>(dlsym(library, "TbGetLastError"));
  if (init_java == nullptr || command == nullptr || free_java == nullptr || last_error == nullptr) {
    return Fail("dlsym", nullptr);
  }
  if (init_java(argv[2], nullptr, nullptr, argv[3], argv[4], argc > 6 ? argv[6] : nullptr) != 1) {
    return Fail("TbInitJava", last_error);
  }
  tbbench::BenchCommand init("startup");
  init.MakeInit(argv[5]);
  if (command(&init) != 1) return Fail("TB_INIT_SERVICE", last_error);
  tbbench::BenchCommand first("startup");
  first.Set("name", "Ada");
  if (command(&first) != 1) return Fail("the first command", last_error);
  static const char kDone[] = "done\n";
  if (write(1, kDone, sizeof(kDone) - 1) != static_cast<ssize_t>(sizeof(kDone) - 1)) return 1;
  free_java();
  return 0;
}
