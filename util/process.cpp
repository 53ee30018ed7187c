#include "util/process.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/cancellation.h"
#include "foundation/pause.h"
#include "util/names.h"

extern char** environ;

namespace {

// The command is handed to the shell from a buffer of this size.
constexpr size_t kCommandBufferSize = 512;
// Passes of 10 milliseconds that a child sent SIGTERM gets before SIGKILL.
constexpr int kTermGracePolls = 100;
// The status of a child whose execve of the shell failed.
constexpr int kNotExecutedStatus = 255;

// Owner of the attributes of one posix_spawn call.
class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(posix_spawnattr_init(&attributes_) == 0) {}
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Asks for a child that blocks no signal and has every signal at its
  // default action, whatever the calling thread blocks (task threads block
  // SIGINT and SIGTERM) and the process ignores, and that leads a process
  // group of its own (its id is the child's pid), which the child's own
  // children join. False on failure.
  bool SetCleanSignalsAndOwnGroup() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return ok_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETPGROUP) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  const bool ok_;
};

// How starting the shell went.
enum class Start {
  kRunning,      // the child runs the shell
  kNotCreated,   // no process could be made
  kNotExecuted,  // the child could not execute the shell (and is gone)
};

// Starts "/bin/sh" with `argv` and the caller's environment, as the leader
// of a new process group. posix_spawn (glibc's uses
// clone(CLONE_VM | CLONE_VFORK)) copies none of the caller's page tables,
// which for a host with a large Java heap a fork would, and returns only
// once the child has joined its group and executed the shell.
Start StartShell(char* const argv[], pid_t* pid) {
  SpawnAttributes attributes;
  if (!attributes.SetCleanSignalsAndOwnGroup()) return Start::kNotCreated;
  const int error = posix_spawn(pid, "/bin/sh", nullptr, attributes.get(), argv, environ);
  if (error == 0) return Start::kRunning;
  // glibc reports a failed execve here too, having reaped that child; the
  // creation itself fails only for want of processes or memory.
  return error == EAGAIN || error == ENOMEM ? Start::kNotCreated : Start::kNotExecuted;
}


// waitpid for `pid`, repeated when interrupted by a signal.
pid_t WaitFor(pid_t pid, int* wait_status, int options) {
  pid_t result;
  do {
    result = waitpid(pid, wait_status, options);
  } while (result == -1 && errno == EINTR);
  return result;
}

// True while the process group `group` has a member (a zombie counts, until
// its parent reaps it).
bool GroupHasMembers(pid_t group) { return kill(-group, 0) == 0 || errno == EPERM; }

// Ends a child that has outlived its time limit or its waiting thread, with
// every process of its group (the shell's commands, pipelines and
// background jobs): SIGTERM to the group (and SIGCONT, so that a stopped
// member acts on it), then SIGKILL to the group if it still has members
// after the grace period. Reaps the child either way, and returns as soon
// as the child is reaped and its group empty. Not cut short by a
// cancellation of the caller.
// REQUIRES: `pid` is a child not yet reaped, the leader of its own group.
void Terminate(pid_t pid) {
  TbCancellationDisabled whole;
  // While the child is unreaped, its pid cannot name another group.
  kill(-pid, SIGTERM);
  kill(-pid, SIGCONT);
  bool reaped = false;
  int wait_status;
  for (int poll = 0; poll < kTermGracePolls; ++poll) {
    if (!reaped) reaped = WaitFor(pid, &wait_status, WNOHANG) != 0;  // ended, or gone
    if (reaped && !GroupHasMembers(pid)) return;
    TbPause(10000);
  }
  // Once the child is reaped, the members left keep the group's id in use,
  // so it still names this group.
  if (!reaped || GroupHasMembers(pid)) kill(-pid, SIGKILL);
  if (!reaped) WaitFor(pid, &wait_status, 0);
}

// The child that ExecPrgm waits for. Unless it has been reaped or is to be
// left running, the destructor ends it with its process group and reaps it,
// in particular when the waiting thread is cancelled in one of its pauses
// (a killed task), whose unwind runs the destructor.
class WaitedChild {
 public:
  explicit WaitedChild(pid_t pid) : pid_(pid) {}
  ~WaitedChild() {
    if (pid_ != 0) Terminate(pid_);
  }
  WaitedChild(const WaitedChild&) = delete;
  WaitedChild& operator=(const WaitedChild&) = delete;

  // Asks for the child's state without blocking, as WaitFor(WNOHANG), with
  // cancellation disabled, so that a child reaped here is never also
  // terminated; afterwards the destructor leaves a child that has ended, or
  // cannot be waited for, alone.
  pid_t Poll(int* wait_status) {
    TbCancellationDisabled no_lost_result;
    const pid_t waited = WaitFor(pid_, wait_status, WNOHANG);
    if (waited != 0) pid_ = 0;
    return waited;
  }
  // Leaves the child running and unreaped.
  void Release() { pid_ = 0; }
  // Ends the child with its process group and reaps it now.
  void End() {
    Terminate(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_;  // 0 once there is nothing left to end
};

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
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, buffer, nullptr};

  pid_t pid = 0;
  switch (StartShell(argv, &pid)) {
    case Start::kRunning:
      break;
    case Start::kNotCreated:
      return -1;
    case Start::kNotExecuted:
      // What the child's _exit(255) after a failed execve gave with fork.
      *status = kNotExecutedStatus;
      return 0;
  }

  // The pauses are cancellation points; from here the child is ended and
  // reaped on every way out but its own end and a limit of 0.
  WaitedChild child(pid);
  const time_t start = time(nullptr);
  long delay = 1;  // milliseconds
  long increment = 1;
  for (;;) {
    TbPause(10000);
    int wait_status = 0;
    const pid_t waited = child.Poll(&wait_status);
    if (waited == -1) return -1;  // reaped elsewhere or not ours to wait for
    if (waited == pid) {
      if (WIFSIGNALED(wait_status)) return -1;
      const int exit_status = WEXITSTATUS(wait_status);
      if (exit_status == 127) return -1;
      *status = exit_status;
      return 0;
    }
    if (time_limit == 0) {
      child.Release();
      return 0;
    }
    if (time_limit != -1 && time(nullptr) - start > time_limit) {
      child.End();
      return -2;
    }
    TbPause(delay * 1000);
    delay += increment;
    increment = std::min(delay / 10 + 1, 10000L);
  }
}

int GetAllocatedMemory() { return 0; }
