#include "util/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/pause.h"
#include "util/names.h"

extern char** environ;

namespace {

// The command is handed to the shell from a buffer of this size.
constexpr size_t kCommandBufferSize = 512;
// Passes of 10 milliseconds that a child sent SIGTERM gets before SIGKILL.
constexpr int kTermGracePolls = 100;


// waitpid for `pid`, repeated when interrupted by a signal.
pid_t WaitFor(pid_t pid, int* wait_status, int options) {
  pid_t result;
  do {
    result = waitpid(pid, wait_status, options);
  } while (result == -1 && errno == EINTR);
  return result;
}

// Ends a child that has outlived its time limit: SIGTERM, then SIGKILL if it
// is still there after the grace period; waits for it either way.
void Terminate(pid_t pid) {
  kill(pid, SIGTERM);
  int wait_status;
  for (int poll = 0; poll < kTermGracePolls; ++poll) {
    if (WaitFor(pid, &wait_status, WNOHANG) != 0) return;  // ended, or gone
    TbPause(10000);
  }
  kill(pid, SIGKILL);
  WaitFor(pid, &wait_status, 0);
}

}  // namespace

int ExecPrgm(const char* command, int* status, int time_limit) {
  *status = 0;
  if (command == nullptr) return -1;
  std::string cleaned(command);
  CleanString(cleaned);
  if (cleaned.empty()) return -1;

  char buffer[kCommandBufferSize];
  const size_t length = std::min(cleaned.size(), kCommandBufferSize - 1);
  memcpy(buffer, cleaned.data(), length);
  buffer[length] = '\0';
  // Built before fork: the child of a threaded process may only make
  // async-signal-safe calls.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, buffer, nullptr};

  const pid_t pid = fork();
  if (pid == -1) return -1;
  if (pid == 0) {
    execve("/bin/sh", argv, environ);
    _exit(255);  // no exit handlers, no flush of the parent's buffers
  }

  const time_t start = time(nullptr);
  long delay = 1;  // milliseconds
  long increment = 1;
  for (;;) {
    TbPause(10000);
    int wait_status = 0;
    const pid_t waited = WaitFor(pid, &wait_status, WNOHANG);
    if (waited == -1) return -1;  // reaped elsewhere or not ours to wait for
    if (waited == pid) {
      if (WIFSIGNALED(wait_status)) return -1;
      const int exit_status = WEXITSTATUS(wait_status);
      if (exit_status == 127) return -1;
      *status = exit_status;
      return 0;
    }
    if (time_limit == 0) return 0;
    if (time_limit != -1 && time(nullptr) - start > time_limit) {
      Terminate(pid);
      return -2;
    }
    TbPause(delay * 1000);
    delay += increment;
    increment = std::min(delay / 10 + 1, 10000L);
  }
}

int GetAllocatedMemory() { return 0; }
