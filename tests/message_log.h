// The library's messages as the host's handler receives them, kept for the
// test: one log per test process.

#ifndef TBJAVA_TESTS_MESSAGE_LOG_H_
#define TBJAVA_TESTS_MESSAGE_LOG_H_

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tbtest {

namespace message_log {
// Never destroyed: a thread of a VM that a test leaves running may report
// while the process exits, after static objects are gone.
struct Log {
  std::mutex lock;
  std::vector<std::string> messages;  // guarded by lock
};
inline Log& TheLog() {
  static Log* const log = new Log;
  return *log;
}
}  // namespace message_log

// Writes a message to standard output too, as it would go without a
// handler: the Java VM's lines come through the handler, and the checking
// VM's warnings must reach the test's output, which the suite looks at.
inline void Echo(const char* text) {
  for (size_t left = strlen(text); left > 0;) {
    const ssize_t written = write(STDOUT_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

// The message handler that keeps every message: TbSetMessageHandler(&Collect).
inline void Collect(const char* text) {
  Echo(text);
  message_log::Log& log = message_log::TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.messages.push_back(text);
}

// Every message kept so far, in the order they came.
inline std::vector<std::string> Messages() {
  message_log::Log& log = message_log::TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  return log.messages;
}

// The messages kept since the last call, sorted; they are forgotten.
inline std::vector<std::string> TakeMessages() {
  std::vector<std::string> taken;
  {
    message_log::Log& log = message_log::TheLog();
    std::lock_guard<std::mutex> guard(log.lock);
    taken.swap(log.messages);
  }
  std::sort(taken.begin(), taken.end());
  return taken;
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_MESSAGE_LOG_H_
