#include "util/process.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/cancellation.h"
#include "foundation/pause.h"

extern char** environ;

namespace {

// The longest command line handed to the shell (it fits a buffer of 512
// bytes); a longer one is refused.
constexpr size_t kCommandMax = 511;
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

// The quoting that a byte of a command line is inside of.
enum class Quote {
  kSingle,     // '...': nothing is special but the closing quote
  kDouble,     // "...": a backslash, "`", "${" and the closing quote are special
  kBackquote,  // `...`: a backslash and the closing "`" are special
  kBraces,     // ${...}: quotes, backslashes and "`" as outside, and "}"
};

// Sets *cleaned to `command` as the shell is to get it. Outside quotes and
// escapes, as /bin/sh reads them (the quotings above, and outside single
// quotes a backslash with the byte after it), a tab counts as a space, a run
// of blanks becomes one space, and blanks and line ends (line feeds, carriage
// returns) at either end go. Quoted and escaped text is kept as written, and
// so is everything from the first "$(" on: the quoting inside a command
// substitution depends on its commands (the patterns of a case), which are
// not read here. Returns false, for a command to refuse, when a line end
// outside quotes and escapes stands between two parts of the command: it
// separates two commands there, which without it would run as one.
bool CleanCommand(const char* command, std::string* cleaned) {
  cleaned->clear();
  std::vector<Quote> open;  // innermost last
  bool blank = false;       // outside quotes, since the last byte kept
  bool line_end = false;
  for (const char* p = command; *p != '\0'; ++p) {
    const char c = *p;
    if (open.empty()) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      if (c == '\n' || c == '\r') {
        line_end = true;
        continue;
      }
      if (!cleaned->empty()) {
        if (line_end) return false;
        if (blank) cleaned->push_back(' ');
      }
      blank = line_end = false;
    }
    const Quote* inside = open.empty() ? nullptr : &open.back();
    if (inside != nullptr && *inside == Quote::kSingle) {
      cleaned->push_back(c);
      if (c == '\'') open.pop_back();
      continue;
    }
    if (c == '$' && p[1] == '(') {
      cleaned->append(p);
      return true;
    }
    cleaned->push_back(c);
    if (c == '\\') {
      if (p[1] != '\0') cleaned->push_back(*++p);
      continue;
    }
    const bool in_backquote = inside != nullptr && *inside == Quote::kBackquote;
    const bool in_double = inside != nullptr && *inside == Quote::kDouble;
    if (c == '`') {
      if (in_backquote) {
        open.pop_back();
      } else {
        open.push_back(Quote::kBackquote);
      }
    } else if (in_backquote) {
      // Nothing else is special there.
    } else if (c == '"') {
      if (in_double) {
        open.pop_back();
      } else {
        open.push_back(Quote::kDouble);
      }
    } else if (c == '$' && p[1] == '$') {
      cleaned->push_back(*++p);  // the shell's pid, not the start of "${"
    } else if (c == '$' && p[1] == '{') {
      cleaned->push_back(*++p);
      open.push_back(Quote::kBraces);
    } else if (in_double) {
      // Nothing else is special there.
    } else if (c == '\'') {
      open.push_back(Quote::kSingle);
    } else if (c == '}' && inside != nullptr && *inside == Quote::kBraces) {
      open.pop_back();
    }
  }
  return true;
}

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
  std::string cleaned;
  if (!CleanCommand(command, &cleaned)) return -1;
  if (cleaned.empty() || cleaned.size() > kCommandMax) return -1;

  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, &cleaned[0], nullptr};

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
