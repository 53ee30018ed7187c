/*
 * Writes the program's output to file descriptors and formats the result of a step. Blocks pass
 * through Output, whose mutex keeps them whole when several threads report; OutputSink puts its
 * tag before the lines and hands them over as one block. Messages from the library take another
 * path, through a plain function that finds its descriptor and abort action in two atomics. Both
 * paths end in WriteAll.
 */
#include "host/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tbhost {

namespace {

std::atomic<int> message_fd{1};
// Null until OnVmAbortMessage sets it. The release store there pairs with the acquire load in
// PrintLibraryMessage, so what was prepared before is visible to the action.
std::atomic<void (*)()> abort_action{nullptr};

// How the library reports that the VM aborts the process, from the VM's
// abort hook, just before HotSpot ends it.
constexpr char kVmAbortReport[] = "*** The Java VM aborts the process ***\n";

void PrintLibraryMessage(const char* text) {
  if (text == nullptr) return;
  const int fd = message_fd.load(std::memory_order_relaxed);
  const size_t length = strlen(text);
  WriteAll(fd, text, length);
  if (length == 0 || text[length - 1] != '\n') WriteAll(fd, "\n", 1);
  // The report is matched exactly, with its line break, and is already written when the action
  // runs.
  if (strcmp(text, kVmAbortReport) == 0) {
    if (void (*action)() = abort_action.load(std::memory_order_acquire)) action();
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // The "<=" allows one more round after a final line break; the empty line this adds is removed
  // below. Empty lines in the middle stay.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A line of a Java stack trace under the result: frames ("\tat ...") four
// spaces in, the others ("Caused by: ...") two.
std::string TraceLine(const std::string& line) {
  if (!line.empty() && line[0] == '\t') return "    " + line.substr(1) + "\n";
  return "  " + line + "\n";
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t size) {
  // write may take only part of the data, so the loop goes on from where it stopped. EINTR is
  // tried again; another error ends it with the rest unwritten.
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool Output::UsesColour(int fd) {
  const char* no_colour = getenv("NO_COLOR");
  return isatty(fd) == 1 && (no_colour == nullptr || *no_colour == '\0');
}

std::string Alarm(const std::string& text, bool colour) {
  return colour ? "\033[1;31m" + text + "\033[0m" : text;
}

void Output::Write(const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteAll(fd_, block.data(), block.size());
}

void OnVmAbortMessage(void (*action)()) { abort_action.store(action, std::memory_order_release); }

void SendLibraryMessagesTo(int fd, void (*set_handler)(void (*)(const char*))) {
  // The descriptor is set before the handler, so that a message arriving at once goes to the right
  // place.
  message_fd.store(fd, std::memory_order_relaxed);
  set_handler(&PrintLibraryMessage);
}

void OutputSink::Event(const std::string& lines) {
  if (out_ == nullptr) return;
  if (tag_.empty()) {
    out_->Write(lines);
    return;
  }
  std::string tagged;
  for (const std::string& line : SplitLines(lines)) tagged += tag_ + line + "\n";
  out_->Write(tagged);
}

std::string ResultLines(const std::string& label, bool ok, const std::string& reason,
                        bool whole_trace, const std::string& detail, bool colour) {
  if (ok) return label + ": ok" + (detail.empty() ? std::string() : " (" + detail + ")") + "\n";
  const std::vector<std::string> lines = SplitLines(reason);
  const std::string failed = Alarm("FAILED", colour);
  if (lines.empty()) return label + ": " + failed + " (the library gave no reason)\n";
  std::string text = label + ": " + failed + ": " + lines[0] + "\n";
  // The trace is cut per throwable: its first frames, then the next cause.
  size_t hidden = 0;
  int frames = 0;
  auto flush_hidden = [&] {
    if (hidden > 0) {
      text += "    ... " + std::to_string(hidden) + " more line" + (hidden == 1 ? "" : "s") +
              " (--trace-exceptions shows them)\n";
    }
    hidden = 0;
    frames = 0;
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Leading tabs are skipped because nested causes are indented.
    const size_t start = line.find_first_not_of('\t');
    const bool new_throwable = start != std::string::npos &&
                               (line.compare(start, 10, "Caused by:") == 0 ||
                                line.compare(start, 11, "Suppressed:") == 0);
    if (new_throwable) flush_hidden();
    // Lines that open a throwable are shown and not counted, so the limit applies to each
    // throwable's own lines.
    if (whole_trace || new_throwable || frames < kShortTraceLines) {
      text += TraceLine(line);
      if (!new_throwable) ++frames;
    } else {
      ++hidden;
    }
  }
  // The last throwable has no successor to trigger its note about hidden lines.
  flush_hidden();
  return text;
}

}  // namespace tbhost
