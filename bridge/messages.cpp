/*
 * Passes each text to the installed handler or, while that is null, to standard output, flushed at
 * once; framed messages take the same path.
 */
#include "bridge/messages.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

using Handler = void (*)(const char*);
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

void PrintFramedMessage(const char* message) {
  static const char kFrame[] = "*****\n*****\n*****\n*****\n*****";
  std::string text;
  try {
    // sizeof counts the terminator, so this reserves 62 bytes plus the message for a text of 60
    // plus the message, and no append reallocates.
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
