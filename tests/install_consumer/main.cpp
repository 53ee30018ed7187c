// A host built against an installed copy of the library: starts the Java VM
// with the given installation directory, whose Bin/tolbry.jar must hold the
// classes of the library's natives, and stops it again.
//
// Usage: tbconsumer INSTALL_DIR JAVA_HOME JVM_LIBRARY
// Exit status: 0 when the VM started and stopped, 1 when TbInitJava failed,
// 2 on wrong usage, 3 when the library's VM handle was wrong.

#include <tbjava/tbjava.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INSTALL_DIR JAVA_HOME JVM_LIBRARY\n", argv[0]);
    return 2;
  }
  if (TbInitJava(argv[1], nullptr, nullptr, argv[2], argv[3], "-Xcheck:jni") != 1) {
    std::fprintf(stderr, "TbInitJava failed for the installation directory %s: %s\n", argv[1],
                 TbGetLastError());
    return 1;
  }
  if (jvm == nullptr) {
    std::fprintf(stderr, "TbInitJava returned 1 without a VM\n");
    return 3;
  }
  TbFreeJava();
  if (jvm != nullptr) {
    std::fprintf(stderr, "TbFreeJava left the VM handle set\n");
    return 3;
  }
  std::printf("VM started from %s and stopped\n", argv[1]);
  return 0;
}
