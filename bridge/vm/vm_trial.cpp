/*
 * Starts a helper program as a child process, has it create a Java VM, and turns what comes back
 * through two pipes into a result. One pipe carries what the VM prints, the other a short verdict
 * whose end also tells that the child is finished with it. Descriptors, spawn actions and
 * attributes are held by small owner classes, so every early return releases them. The parent has
 * to close its own write ends before it reads, and has to kill a late child before it waits for
 * it.
 */
#include "bridge/vm/vm_trial.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr char kHelperPath[] = "tbjava/tbjava-vm-trial";
// What is kept of what the child's VM prints.
constexpr size_t kKeptOutput = 64 * 1024;
// After the verdict, how long the rest of the output may take (a program
// that the child's VM started may hold the pipe open).
constexpr int kDrainMs = 200;

// Only a counter that orders no other data, so relaxed access is enough.
std::atomic<int> trials_made{0};

// Owns a descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // For filling an empty object: a descriptor already held would be overwritten without being
  // closed.
  int* slot() { return &fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // -1 stands for "none", which lets Close() run again, as it does in the destructor after an
  // explicit call.
  int fd_ = -1;
};

// A pipe whose two ends are closed on exec.
struct Pipe {
  Descriptor read, write;
  bool Open() {
    int fds[2];
    // The flag is set in the same call that makes the pipe, so a program that another thread
    // starts at this moment does not inherit an end. An inherited write end would keep the pipe
    // open after the child is gone.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *read.slot() = fds[0];
    *write.slot() = fds[1];
    return true;
  }
};

// Owns the list of descriptor changes made in the child before the helper runs. ok_ records
// whether the init call succeeded; without that, nothing is added or destroyed.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  // The child's descriptors: 0 from /dev/null, 1 and 2 `output`, 3 `verdict`,
  // none else.
  bool Arrange(int output, int verdict) {
    // The child carries these out in the order they are added. Closing everything from 4 up comes
    // last, since the pipe ends must still be open when they are duplicated onto 1, 2 and 3.
    return ok_ && posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output, 1) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output, 2) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, verdict, 3) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, 4) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  // No signal blocked, none ignored: whatever the calling thread blocks or
  // the host ignores, the child's VM starts as from a shell.
  bool Arrange() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and the set of default signals take effect only when the flags name them.
    return ok_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
               0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// Uses the returned pointer and not `buffer`: this form of strerror_r may return a fixed text and
// leave the buffer untouched.
std::string ErrorText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof(buffer));
}

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a whole millisecond left gives 0, which the callers take as time up.
// It is never negative, which poll would take as "wait forever".
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what `fd` has into *text, keeping its last `keep` bytes. False at
// its end (or an error).
bool ReadSome(int fd, std::string* text, size_t keep) {
  char chunk[4096];
  const ssize_t got = read(fd, chunk, sizeof(chunk));
  // An interrupted or empty read is not the end; the caller polls again.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;
  text->append(chunk, static_cast<size_t>(got));
  // Drops the oldest bytes: with 65000 kept, 4096 new and a limit of 65536, the first 3560 go.
  if (text->size() > keep) text->erase(0, text->size() - keep);
  return true;
}

// Reads the child's output and verdict until the verdict's pipe ends (the
// child is gone) or `deadline`; then what is left of the output for a
// moment more. False when the deadline came first.
bool Collect(int output, int verdict, Clock::time_point deadline, std::string* said,
             std::string* verdict_text) {
  pollfd fds[2] = {{output, POLLIN, 0}, {verdict, POLLIN, 0}};
  // poll skips an entry whose descriptor is negative, so output that ends first drops out while
  // the verdict is still awaited.
  while (fds[1].fd >= 0) {
    const int wait = MillisecondsUntil(deadline);
    if (wait == 0) return false;
    const int ready = poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the read
    // that follows then finds the end.
    if (fds[0].revents != 0 && !ReadSome(fds[0].fd, said, kKeptOutput)) fds[0].fd = -1;
    if (fds[1].revents != 0 && !ReadSome(fds[1].fd, verdict_text, 64)) fds[1].fd = -1;
  }
  const Clock::time_point drained = Clock::now() + std::chrono::milliseconds(kDrainMs);
  while (fds[0].fd >= 0) {
    const int wait = MillisecondsUntil(drained);
    if (wait == 0 || poll(fds, 1, wait) <= 0) break;
    if (!ReadSome(fds[0].fd, said, kKeptOutput)) fds[0].fd = -1;
  }
  return true;
}

// How the child ended, from its wait status.
std::string Ending(int status) {
  if (WIFEXITED(status)) return "ended with exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Null for a number without a description; signal 6 gives "was ended by signal 6 (Aborted)".
    const char* name = sigdescr_np(signal);
    return "was ended by signal " + std::to_string(signal) +
           (name != nullptr ? " (" + std::string(name) + ")" : std::string());
  }
  return "ended";
}

// Waits for the child; false when it cannot be waited for (the host reaps
// its children itself, or ignores SIGCHLD).
bool Reap(pid_t child, int* status) {
  for (;;) {
    if (waitpid(child, status, 0) == child) return true;
    if (errno != EINTR) return false;
  }
}

bool IsDebuggerAgent(const std::string& option) {
  return option == "-agentlib:jdwp" || option.compare(0, 15, "-agentlib:jdwp=") == 0 ||
         option.compare(0, 10, "-Xrunjdwp:") == 0;
}

}  // namespace

std::vector<std::string> TbTrialOptions(const std::vector<std::string>& options) {
  std::vector<std::string> trial = options;
  for (std::string& option : trial) {
    if (!IsDebuggerAgent(option)) continue;
    const size_t suspend = option.find("suspend=");
    if (suspend != std::string::npos) {
      const size_t value = suspend + 8;
      // Replaces up to the next comma, or to the end when there is none, since replace limits the
      // length: "suspend=y,server=y" becomes "suspend=n,server=y".
      option.replace(value, option.find(',', value) - value, "n");
    } else {
      // The agent's settings begin after "-Xrunjdwp:" or "-agentlib:jdwp=".
      const size_t settings = option.compare(0, 10, "-Xrunjdwp:") == 0 ? 10 : 15;
      // Only the bare "-agentlib:jdwp", 14 characters long, is shorter than its prefix; it becomes
      // "-agentlib:jdwp=suspend=n". Where settings exist, a comma goes first:
      // "-Xrunjdwp:server=y,suspend=n".
      if (option.size() < settings) option += "=";
      option += option.size() > settings ? ",suspend=n" : "suspend=n";
    }
  }
  return trial;
}

std::string TbVmTrialHelper() {
  Dl_info info;
  // Looks up the address of a function of this library, which yields the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&TbVmTrialHelper), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/opt/app/lib.so" gives "/opt/app/". A name without a slash leaves a path
  // relative to the working directory.
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return path + kHelperPath;
}

int TbVmTrialsMade() { return trials_made.load(std::memory_order_relaxed); }

TbVmTrial TbTryVmStart(const std::string& runtime_library, const std::vector<std::string>& options,
                       int timeout_ms) {
  // The outcome starts as kNotTried, so the early returns below only set `ending`.
  TbVmTrial trial;
  // Counted before the checks, so a call that never gets as far as a child counts too.
  trials_made.fetch_add(1, std::memory_order_relaxed);
  const std::string helper = TbVmTrialHelper();
  if (helper.empty()) {
    trial.ending = "the library cannot tell where it lies, and so where its helper " +
                   std::string(kHelperPath) + " is";
    return trial;
  }
  if (access(helper.c_str(), X_OK) != 0) {
    trial.ending = "its helper " + helper + " cannot be run (" + ErrorText(errno) + ")";
    return trial;
  }
  Pipe output, verdict;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!output.Open() || !verdict.Open()) {
    trial.ending = "no pipe for the child (" + ErrorText(errno) + ")";
    return trial;
  }
  if (!actions.Arrange(output.write.get(), verdict.write.get()) || !attributes.Arrange()) {
    trial.ending = "the child's descriptors and signals cannot be arranged";
    return trial;
  }
  std::vector<std::string> words = {helper, runtime_library};
  for (std::string& option : TbTrialOptions(options)) words.push_back(std::move(option));
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // argv points into the strings of `words`, which must stay unchanged until the spawn call
  // returns.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  // Taken before the spawn, so the time needed to start the child counts against the limit.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pid_t child = -1;
  const int spawned =
      posix_spawn(&child, helper.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  // While the parent holds a write end, the pipe cannot end, and Collect would run to its deadline
  // even after the child is gone.
  output.write.Close();
  verdict.write.Close();
  if (spawned != 0) {
    // posix_spawn returns its error number, so that is used here and not errno.
    trial.ending = "its helper " + helper + " cannot be started (" + ErrorText(spawned) + ")";
    return trial;
  }
  std::string verdict_text;
  const bool ended = Collect(output.read.get(), verdict.read.get(), deadline, &trial.said,
                             &verdict_text);
  // Reap waits without a limit, so a child that is late has to be killed first; reaping it
  // afterwards leaves no zombie.
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  const bool reaped = Reap(child, &status);
  if (!ended) {
    trial.ending = "the child did not finish within " + std::to_string(timeout_ms) + " ms";
    return trial;
  }
  // Only the start of the verdict is compared. "refused -4" gives kRefused with code -4, read from
  // the ninth character on.
  if (verdict_text.compare(0, 7, "started") == 0) {
    trial.outcome = TbVmTrial::Outcome::kStarted;
  } else if (verdict_text.compare(0, 8, "refused ") == 0) {
    trial.outcome = TbVmTrial::Outcome::kRefused;
    trial.code = atoi(verdict_text.c_str() + 8);
  } else if (verdict_text.compare(0, 8, "unusable") == 0) {
    trial.outcome = TbVmTrial::Outcome::kNoRuntime;
  } else if (verdict_text.empty()) {
    trial.outcome = TbVmTrial::Outcome::kEnded;
    // An empty verdict means that the pipe closed before the helper wrote anything. `status` holds
    // an ending only when the wait succeeded.
    trial.ending = reaped ? Ending(status) : std::string("ended");
  } else {
    trial.ending = "its helper said \"" + verdict_text.substr(0, verdict_text.find('\n')) + "\"";
  }
  return trial;
}
