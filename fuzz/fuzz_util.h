// Helpers shared by the fuzz targets: property checks that fail the run,
// and a scratch directory that lives as long as the fuzzing process.

#ifndef TBJAVA_FUZZ_FUZZ_UTIL_H_
#define TBJAVA_FUZZ_FUZZ_UTIL_H_

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Fails the run (libFuzzer keeps the input as a crash) when `condition` is
// false. Unlike assert, it stays in every build type.
#define TB_FUZZ_CHECK(condition)                                                         \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

namespace tbfuzz {

// The input up to its first NUL, as the C string a caller would pass.
inline std::string CText(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  return std::string(text.c_str());
}

// A fresh directory under /dev/shm (else TMPDIR, else /tmp), the one of the
// process, made on first use and removed with all its contents when the
// process exits normally.
inline const std::string& ScratchDir() {
  static const std::string* path = [] {
    struct stat st;
    std::string base = "/tmp";
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
      base = tmp;
    }
    std::string pattern = base + "/tbfuzz.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    static const std::string* made = new std::string(pattern);
    atexit([] {
      nftw(
          made->c_str(),
          [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry); },
          16, FTW_DEPTH | FTW_PHYS);
    });
    return made;
  }();
  return *path;
}

}  // namespace tbfuzz

#endif  // TBJAVA_FUZZ_FUZZ_UTIL_H_
