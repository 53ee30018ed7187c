// tbjava-vm-trial: the child process of a trial start of the Java VM
// (bridge/vm/vm_trial.h). It creates a VM from the runtime library with the
// options it is given, as TbInitJava would, and writes its verdict to
// descriptor 3: "started" when the VM came up, "refused N" when
// JNI_CreateJavaVM returned N; when the VM ends the process while it is
// created, there is no verdict, and the exit status tells how it ended. What
// the VM prints goes to standard output and error, as it would without the
// library's hook. It ends at once after the verdict, without destroying the
// VM.
//
// Usage: tbjava-vm-trial RUNTIME_LIBRARY [OPTION ...]

#include <dlfcn.h>
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bridge/base/java_vm.h"

namespace {

constexpr int kVerdictFd = 3;

void Say(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t written = write(kVerdictFd, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Programs that the VM starts (-XX:OnError) do not keep the verdict open.
  if (argc < 2 || fcntl(kVerdictFd, F_SETFD, FD_CLOEXEC) != 0) {
    fprintf(stderr, "usage: tbjava-vm-trial RUNTIME_LIBRARY [OPTION ...], descriptor 3 open\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_LAZY);
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  CreateFn create =
      library != nullptr ? reinterpret_cast<CreateFn>(dlsym(library, "JNI_CreateJavaVM")) : nullptr;
  if (create == nullptr) {
    fprintf(stderr, "%s\n", library == nullptr ? dlerror() : "no JNI_CreateJavaVM");
    Say("unusable runtime library\n");
    return 2;
  }
  std::vector<JavaVMOption> options;
  for (int i = 2; i < argc; ++i) options.push_back(JavaVMOption{argv[i], nullptr});
  JavaVMInitArgs args = TbVmInitArgs(options.data(), options.size());
  JavaVM* vm = nullptr;
  void* env = nullptr;
  const jint created = create(&vm, &env, &args);
  fflush(stdout);
  fflush(stderr);
  char verdict[32] = "started\n";
  if (created < 0) snprintf(verdict, sizeof(verdict), "refused %d\n", static_cast<int>(created));
  Say(verdict);
  _exit(0);
}
