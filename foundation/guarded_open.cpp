#include "foundation/guarded_open.h"

#include <cerrno>
#include <ctime>
#include <string>

#include "foundation/pause.h"

FILE* Tbfopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The "e" flag opens the descriptor with O_CLOEXEC, so a fork on another
  // thread can never inherit it. It goes right after the access letter: the C
  // library reads flags only among the first few characters and takes all
  // that follows ",ccs=" as the name of a character set.
  std::string cloexec_mode = mode;
  cloexec_mode.insert(cloexec_mode.empty() ? 0 : 1, 1, 'e');
  FILE* stream = fopen(path, cloexec_mode.c_str());
  if (stream != nullptr) return stream;
  if (errno != EMFILE && errno != ENFILE && errno != ENOMEM) return nullptr;
  const time_t start = time(nullptr);
  while (stream == nullptr) {
    TbPause(kTbOpenRetryPauseMicros);
    stream = fopen(path, cloexec_mode.c_str());
    if (time(nullptr) - start > kTbOpenRetrySeconds) break;
  }
  return stream;
}
