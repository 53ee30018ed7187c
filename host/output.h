// What tbhost prints: events and results as they happen, each written out at
// once, and the library's messages in order with them.

#ifndef TBJAVA_HOST_OUTPUT_H_
#define TBJAVA_HOST_OUTPUT_H_

#include <mutex>
#include <string>

#include "host/host_objects.h"

namespace tbhost {

// Writes all of `size` bytes to `fd`, retrying partial writes; takes no lock.
// False when the descriptor refuses them.
bool WriteAll(int fd, const char* data, size_t size);

// One output stream of tbhost. Every block goes out with write(2) at once,
// so that it keeps its place among what the Java code writes to the same
// descriptor itself, and whole: blocks of two threads never mix.
// Thread-safe.
class Output {
 public:
  explicit Output(int fd) : fd_(fd), colour_(UsesColour(fd)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  int fd() const { return fd_; }
  // Failures are marked in colour on this stream.
  bool colour() const { return colour_; }
  void Write(const std::string& block);

  // Whether `fd` gets colour: it is a terminal, and NO_COLOR is unset or
  // empty (as no-color.org has it).
  static bool UsesColour(int fd);

 private:
  std::mutex mutex_;
  const int fd_;
  const bool colour_;
};

// Sends the library's messages to `fd` (the stream that carries the events)
// from now on, each completed to end with a line feed. The handler takes no
// lock, as the library asks of it: it may run while the process ends.
// REQUIRES: `set_handler` is the library's TbSetMessageHandler.
void SendLibraryMessagesTo(int fd, void (*set_handler)(void (*)(const char*)));

// Makes the handler above call `action` (null: nothing) right after it
// wrote the library's report that the VM aborts the process, which the VM's
// abort hook sends just before HotSpot ends the process. `action` runs
// wherever the VM aborts, possibly in a signal handler: it may use only what
// is safe there. Thread-safe.
void OnVmAbortMessage(void (*action)());

// Event lines of host objects written to an Output, each line led by `tag`
// (empty, or the number of the command when commands run on several
// threads at once); with a null Output they are dropped.
class OutputSink : public EventSink {
 public:
  // REQUIRES: `out` outlives the sink.
  OutputSink(Output* out, std::string tag) : out_(out), tag_(std::move(tag)) {}
  void Event(const std::string& lines) override;

 private:
  Output* out_;
  std::string tag_;
};

// The line of a step's result: "LABEL: ok" (with `detail` in parentheses
// when not empty) or "LABEL: FAILED: " with the library's reason, FAILED in
// bold red with `colour`. A reason with a Java stack trace shows it indented
// under the first line: all of it with `whole_trace`, else of each throwable
// (the exception and each cause) its first line and first frames.
std::string ResultLines(const std::string& label, bool ok, const std::string& reason,
                        bool whole_trace, const std::string& detail = std::string(),
                        bool colour = false);

// `text` in bold red with `colour`, else as it is.
std::string Alarm(const std::string& text, bool colour);

// How many frames of each throwable a result shows without --trace-exceptions.
constexpr int kShortTraceLines = 3;

}  // namespace tbhost

#endif  // TBJAVA_HOST_OUTPUT_H_
