// A host that includes the host interface as "bridge/tbjava.h", as hosts of
// earlier versions do: it builds with
// the flags of pkg-config alone, without the JNI headers, and prints the
// version of the library it finds at run time.
//
// Exit status: 0 when the library answered, 1 when it gave a reason where
// none was due.

#include <cstdio>
#include <cstring>

#include "bridge/tbjava.h"

int main() {
  if (std::strcmp(TbGetLastError(), "") != 0) {
    std::fprintf(stderr, "a reason before any call: %s\n", TbGetLastError());
    return 1;
  }
  std::printf("libtbjava %s\n", TbGetVersion());
  return 0;
}
