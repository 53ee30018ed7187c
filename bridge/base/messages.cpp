/*
 * Routes each text to one atomically held handler, or to a standard stream when it is null. A send
 * loads the pointer once, so a concurrent reset cannot null it between test and call.
 */
#include "bridge/base/messages.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

using Handler = TbMessageHandler;
std::atomic<Handler> handler{nullptr};

}  // namespace

void TbMessage(const char* text) {
  if (Handler to = handler.load(std::memory_order_acquire)) {
    to(text);
    return;
  }
  fputs(text, stdout);
  fflush(stdout);
}

TbMessageHandler TbCurrentMessageHandler() { return handler.load(std::memory_order_acquire); }

void TbWriteRaw(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    // Interrupted before any byte was written, so try again; any other failure drops the rest.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void TbFatalMessage(const char* text) {
  if (Handler to = handler.load(std::memory_order_acquire)) {
    to(text);
    return;
  }
  TbWriteRaw(STDERR_FILENO, text, std::char_traits<char>::length(text));
}

void PrintFramedMessage(const char* message) {
  static const char kFrame[] = "*****\n*****\n*****\n*****\n*****";
  std::string text;
  try {
    // Allocates up front, so that a failure comes before any output: 2 * 30 + 2 covers both
    // 29-character frames and the two line feeds.
    text.reserve(2 * sizeof(kFrame) + 2 + std::char_traits<char>::length(message));
    text.append(kFrame).append("\n").append(message).append("\n").append(kFrame);
  } catch (...) {
    // Without memory for one text, the parts go one by one.
    TbMessage(kFrame);
    TbMessage("\n");
    TbMessage(message);
    TbMessage("\n");
    TbMessage(kFrame);
    return;
  }
  TbMessage(text.c_str());
}

extern "C" void TbSetMessageHandler(void (*to)(const char* text)) {
  handler.store(to, std::memory_order_release);
}
