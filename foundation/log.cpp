/*
 * Appends stamped lines to a file that is opened anew for each message, so no stream outlives a
 * call. EnableLog, Init and WriteMessage each take the object's non-recursive lock, so none may
 * call another while holding it.
 */
#include "foundation/log.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "foundation/guarded_open.h"

TbLog::TbLog() : enabled_(false) {}

TbLog::TbLog(bool enable) : enabled_(enable) {}

TbLog::~TbLog() {}

void TbLog::EnableLog(bool enable) {
  TbLock<TbLog> lock(*this);
  enabled_ = enable;
}

void TbLog::Init(std::string path) {
  TbLock<TbLog> lock(*this);
  path_ = std::move(path);
  if (path_.empty()) return;
  if (FILE* file = Tbfopen(path_.c_str(), "wb")) fclose(file);
}

void TbLog::WriteMessage(std::string message) {
  if (message.empty()) return;
  TbLock<TbLog> lock(*this);
  // Checked under the lock, since EnableLog and Init may change both fields from another thread.
  if (!enabled_ || path_.empty()) return;
  FILE* file = Tbfopen(path_.c_str(), "ab");
  if (file == nullptr) return;

  char thread_part[64];
  const int thread_length =
      snprintf(thread_part, sizeof(thread_part), "%016lx - ",
               static_cast<unsigned long>(pthread_self()));
  // localtime_r: the static buffer of localtime would be shared with every
  // other thread of the process, not only with users of this object.
  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char time_part[40];
  // tm counts months from 0 and years from 1900, so 2 and 124 print as 03 and 2024. The usual 24
  // characters fit the buffer, so the returned length is also the number of bytes to write.
  const int time_length =
      snprintf(time_part, sizeof(time_part), "%02d/%02d/%4d - %02d:%02d:%02d - ",
               local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
               local.tm_min, local.tm_sec);

  fwrite(thread_part, 1, static_cast<size_t>(thread_length), file);
  fwrite(time_part, 1, static_cast<size_t>(time_length), file);
  fwrite(message.data(), 1, message.size(), file);
  fwrite("\n", 1, 1, file);
  fclose(file);
}
