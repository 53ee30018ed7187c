#include "util/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/task.h"
#include "tests/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kUntouched = 99;

// Who calls ExecPrgm: the test's own thread, or a thread that blocks SIGINT
// and SIGTERM as every task thread does.
enum class Caller { kPlainThread, kTaskLikeThread };

const char* Name(Caller caller) {
  return caller == Caller::kPlainThread ? "plain thread" : "thread blocking SIGINT and SIGTERM";
}

void RunAs(Caller caller, const std::function<void()>& work) {
  if (caller == Caller::kPlainThread) {
    work();
    return;
  }
  std::thread thread([&work] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    work();
  });
  thread.join();
}

TEST(ExecPrgmTest, ResultAndExitStatus) {
  struct Case {
    const char* command;
    int time_limit;
    int result;
    int status;
  };
  const Case cases[] = {
      {"exit 3", -1, 0, 3},
      {"true", -1, 0, 0},
      {"exit 255", -1, 0, 255},
      {"exit 3", 5, 0, 3},
      {" \t exit\t5 \n", -1, 0, 5},
      {"tb_no_such_command_here", -1, -1, 0},
      {"exit 127", -1, -1, 0},
      {"kill -KILL $$", -1, -1, 0},
      {"kill -TERM $$", 5, -1, 0},
      {"", -1, -1, 0},
      {" \t \n\r  ", -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.command << "' limit " << c.time_limit);
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(c.command, &status, c.time_limit), c.result);
    EXPECT_EQ(status, c.status);
  }
  int status = kUntouched;
  EXPECT_EQ(ExecPrgm(nullptr, &status, -1), -1);
  EXPECT_EQ(status, 0);
}

TEST(ExecPrgmTest, ChildGetsTheEnvironment) {
  setenv("TB_EXEC_TEST_VALUE", "17", 1);
  int status = kUntouched;
  EXPECT_EQ(ExecPrgm("exit $TB_EXEC_TEST_VALUE", &status, -1), 0);
  EXPECT_EQ(status, 17);
}

// The shell gets the whole command or nothing: a cleaned command of more
// than 511 bytes is refused, never cut.
TEST(ExecPrgmTest, CommandThatDoesNotFitIsRefused) {
  struct Case {
    size_t length;    // before cleaning
    size_t squeezed;  // spaces that the cleaning removes
    int result;
    int status;
  };
  const Case cases[] = {
      {511, 0, 0, 9}, {512, 0, -1, 0}, {3000, 0, -1, 0},
      {600, 100, 0, 9},  // 500 bytes once cleaned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, " << c.squeezed << " squeezed");
    const std::string tail = "; exit 9";
    const std::string head = ":" + std::string(c.squeezed + 1, ' ');
    const std::string command = head + std::string(c.length - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(command.size(), c.length);
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(command.c_str(), &status, -1), c.result);
    EXPECT_EQ(status, c.status);
  }
}

// Where a cut at 511 bytes would have fallen matters: cut just after
// "keep/", "rm -rf .../keep/victim" would remove all of keep/.
TEST(ExecPrgmTest, RemovalThatDoesNotFitRemovesNothing) {
  const std::string command_head = "rm -rf ";
  const std::string command_tail = "/keep/victim";
  struct Case {
    size_t length;
    int result;
    bool victim_removed;
  };
  const Case cases[] = {
      {511, 0, true},
      {512, -1, false},
      {511 - (command_tail.size() - strlen("/keep/")) + command_tail.size(), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes");
    tbtest::ScratchDir scratch;
    const std::string base = tbtest::MakeDirOfLength(
        scratch.path(), c.length - command_head.size() - command_tail.size());
    tbtest::MakeDir(base + "/keep");
    tbtest::WriteFile(base + "/keep/precious", "precious");
    tbtest::WriteFile(base + "/keep/victim", "victim");
    const std::string command = command_head + base + command_tail;
    ASSERT_EQ(command.size(), c.length);
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(command.c_str(), &status, -1), c.result);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tbtest::ReadFile(base + "/keep/precious"), "precious");
    EXPECT_EQ(tbtest::PathExists(base + "/keep/victim"), !c.victim_removed);
  }
}

// The shell gets quoted and escaped text as it was written: the cleaning
// (blanks squeezed, ends trimmed) applies only outside quotes and escapes, as
// /bin/sh reads them, and a line end between commands, which the cleaning
// would have removed, is refused.
TEST(ExecPrgmTest, QuotedTextIsKeptAsWritten) {
  struct Case {
    const char* command;  // "@" is the output file
    int result;
    const char* output;   // null: the command did not run
  };
  const Case cases[] = {
      {"printf '[%s]' 'a  b' > @", 0, "[a  b]"},
      {"printf '[%s]' \"a  b\" > @", 0, "[a  b]"},
      {"printf '[%s]' 'a\tb' 'c\nd' \"e\r\nf\" > @", 0, "[a\tb][c\nd][e\r\nf]"},
      {"printf '[%s]' a\\  b a\\\tb > @", 0, "[a ][b][a\tb]"},
      {"printf '[%s]' \"it's  \\\"so\\\"  ok\" 'say \"  \"' > @", 0, "[it's  \"so\"  ok][say \"  \"]"},
      {"printf '[%s]' '\\' 'a  b' > @", 0, "[\\][a  b]"},
      {"printf '[%s]' \"$(printf \"%s\" \"a  b\")\" > @", 0, "[a  b]"},
      {"printf '[%s]' \"`printf %s 'a  b'`\" ${TB_UNSET_VARIABLE:-\"c  d\"} > @", 0,
       "[a  b][c  d]"},
      {" \t printf   '[%s]'\t a   b  > @ \r\n", 0, "[a][b]"},
      {"printf '[%s]' a\\\nb > @", 0, "[ab]"},
      {"printf '[%s]' a > @\nprintf '[%s]' b >> @", -1, nullptr},
      {"printf '[%s]' a > @ \r\n \r\n printf '[%s]' b >> @", -1, nullptr},
      {"printf '[%s]' a\rb > @", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tbtest::ScratchDir dir;
    const std::string output = dir / "output";
    std::string command = c.command;
    for (size_t at = command.find('@'); at != std::string::npos; at = command.find('@', at)) {
      command.replace(at, 1, output);
    }
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(command.c_str(), &status, 10), c.result);
    EXPECT_EQ(status, 0);
    if (c.output == nullptr) {
      EXPECT_FALSE(tbtest::PathExists(output));
    } else {
      EXPECT_EQ(tbtest::ReadFile(output), c.output);
    }
  }
}

// Quoted or escaped, "a  b" names the file with two spaces, never the one
// with one.
TEST(ExecPrgmTest, QuotedSpacesNameTheFileWritten) {
  for (const char* quoting : {"'@/a  b'", "\"@/a  b\"", "@/a\\ \\ b"}) {
    SCOPED_TRACE(quoting);
    tbtest::ScratchDir dir;
    tbtest::WriteFile(dir / "a b", "one space");
    tbtest::WriteFile(dir / "a  b", "two spaces");
    std::string command = std::string("rm ") + quoting;
    command.replace(command.find('@'), 1, dir.path());
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(command.c_str(), &status, 10), 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(tbtest::PathExists(dir / "a  b"));
    EXPECT_EQ(tbtest::ReadFile(dir / "a b"), "one space");
  }
}

TEST(ExecPrgmTest, NoLimitWaitsForTheCommand) {
  int status = kUntouched;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ExecPrgm("sleep 0.3; exit 4", &status, -1), 0);
  EXPECT_EQ(status, 4);
  EXPECT_GE(SecondsSince(start), 0.3);
}

TEST(ExecPrgmTest, ZeroLimitLeavesTheCommandRunning) {
  tbtest::ScratchDir dir;
  const std::string marker = dir / "done";
  const std::string command = "sleep 1; touch " + marker;
  int status = kUntouched;
  EXPECT_EQ(ExecPrgm(command.c_str(), &status, 0), 0);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(tbtest::PathExists(marker)) << "returned before the command ended";

  // The child is still ours to reap, and it was not stopped.
  int wait_status = 0;
  ASSERT_GT(wait(&wait_status), 0);
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  EXPECT_TRUE(tbtest::PathExists(marker));
}

// After the limit the child is sent SIGTERM and waited for: its trap has run
// by the time ExecPrgm returns, whichever signals the calling thread blocks.
TEST(ExecPrgmTest, LimitPassedTerminatesTheCommand) {
  for (Caller caller : {Caller::kPlainThread, Caller::kTaskLikeThread}) {
    SCOPED_TRACE(Name(caller));
    tbtest::ScratchDir dir;
    const std::string marker = dir / "terminated";
    const std::string command =
        "trap 'touch " + marker + "; kill $!; exit 0' TERM; sleep 10 & wait";
    int status = kUntouched;
    int result = 0;
    const Clock::time_point start = Clock::now();
    RunAs(caller, [&] { result = ExecPrgm(command.c_str(), &status, 1); });
    const double elapsed = SecondsSince(start);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(status, 0);
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_TRUE(tbtest::PathExists(marker)) << "the command never saw SIGTERM";
  }
}

// The signal set of one "Sig...:" line of /proc/<pid>/status, without the
// signals between 32 and SIGRTMIN that glibc keeps for itself (its
// posix_spawn leaves them ignored, and no application can use them).
unsigned long long ApplicationSignals(const std::string& status, const std::string& field) {
  const size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ULL;
  unsigned long long set = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  for (int signal = 32; signal < SIGRTMIN; ++signal) set &= ~(1ULL << (signal - 1));
  return set;
}

// The child blocks no signal and ignores none, whatever its caller blocks
// and the process ignores (hosts commonly ignore SIGPIPE and SIGHUP).
TEST(ExecPrgmTest, ChildStartsWithDefaultSignalState) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe, saved_hangup;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &saved_hangup), 0);
  for (Caller caller : {Caller::kPlainThread, Caller::kTaskLikeThread}) {
    SCOPED_TRACE(Name(caller));
    tbtest::ScratchDir dir;
    const std::string report = dir / "signals";
    // exec: the probe is the shell's own process, as the shell got it.
    const std::string command =
        "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > " + report;
    int status = kUntouched;
    int result = 0;
    RunAs(caller, [&] { result = ExecPrgm(command.c_str(), &status, 10); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(status, 0);
    const std::string signals = tbtest::ReadFile(report);
    EXPECT_EQ(ApplicationSignals(signals, "SigBlk"), 0u) << signals;
    EXPECT_EQ(ApplicationSignals(signals, "SigIgn"), 0u) << signals;
  }
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  sigaction(SIGHUP, &saved_hangup, nullptr);
}

// A shell that cannot be executed (here: an environment string beyond what
// execve takes) gives the status 255 of a child that exits at once.
TEST(ExecPrgmTest, ShellThatCannotBeExecutedGivesStatus255) {
  ASSERT_EQ(setenv("TB_EXEC_TEST_HUGE", std::string(256 * 1024, 'x').c_str(), 1), 0);
  int status = kUntouched;
  const int result = ExecPrgm("exit 3", &status, 5);
  unsetenv("TB_EXEC_TEST_HUGE");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(status, 255);
}

// A command that ignores SIGTERM is killed after a grace period instead of
// holding the caller for ever.
TEST(ExecPrgmTest, CommandIgnoringTerminationIsKilled) {
  int status = kUntouched;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ExecPrgm("trap '' TERM; while :; do sleep 0.1; done", &status, 1), -2);
  const double elapsed = SecondsSince(start);
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, 1.9) << "one second of limit, then one of grace";
  EXPECT_LT(elapsed, 10.0);
}

// With SIGCHLD ignored the kernel reaps the child itself; waitpid then fails
// and the wait must end rather than poll for ever.
TEST(ExecPrgmTest, ChildReapedElsewhereEndsTheWait) {
  struct Case {
    const char* command;
    int time_limit;
  };
  signal(SIGCHLD, SIG_IGN);
  for (const Case& c : {Case{"exit 3", -1}, Case{"sleep 0.2; exit 3", 30}}) {
    SCOPED_TRACE(c.command);
    int status = kUntouched;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ExecPrgm(c.command, &status, c.time_limit), -1);
    EXPECT_EQ(status, 0);
    EXPECT_LT(SecondsSince(start), 10.0);
  }
  signal(SIGCHLD, SIG_DFL);
}

TEST(ExecPrgmTest, ConcurrentCallsWaitForTheirOwnChild) {
  constexpr int kThreads = 4;
  std::vector<int> results(kThreads, kUntouched);
  std::vector<int> statuses(kThreads, kUntouched);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, &statuses, i] {
      const std::string command = "sleep 0.2; exit " + std::to_string(i + 10);
      results[i] = ExecPrgm(command.c_str(), &statuses[i], 30);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(statuses[i], i + 10) << i;
  }
}

// A task whose body runs one command without a limit.
class CommandTask : public TbTask {
 public:
  explicit CommandTask(std::string command) : command_(std::move(command)) {}
  ~CommandTask() override { StopThread(); }
  int Execute() override {
    int status = 0;
    return ExecPrgm(command_.c_str(), &status, -1);
  }

 private:
  const std::string command_;
};

// Waits (generously) until `path` holds a whole line; its number, or 0.
pid_t WaitForPidFile(const std::string& path) {
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < 10.0) {
    const std::string text = tbtest::ReadFile(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Kills `task` and waits (generously) until its thread has ended; false if
// it did not.
bool KillAndWait(TbTask& task) {
  task.Kill();
  const Clock::time_point start = Clock::now();
  while (task.IsThreadRunning() && SecondsSince(start) < 10.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !task.IsThreadRunning();
}

// A task killed while ExecPrgm waits takes its child with it: SIGTERM first
// (a child that traps it runs its trap), SIGKILL for one that ignores it,
// and the child is reaped rather than left running or a zombie.
TEST(ExecPrgmTest, KilledTaskEndsAndReapsItsChild) {
  struct Case {
    const char* name;
    const char* handling;  // what the shell does with SIGTERM
    const char* waiting;   // how it waits
    bool traps_termination;
  };
  const Case cases[] = {
      {"child trapping SIGTERM", "trap 'touch MARKER; kill $!; exit 0' TERM", "sleep 30 & wait",
       true},
      {"child ignoring SIGTERM", "trap '' TERM", "while :; do sleep 0.1; done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tbtest::ScratchDir dir;
    const std::string marker = dir / "terminated";
    const std::string pid_file = dir / "pid";
    std::string handling = c.handling;
    const size_t at = handling.find("MARKER");
    if (at != std::string::npos) handling.replace(at, 6, marker);
    CommandTask task(handling + "; echo $$ > " + pid_file + "; " + c.waiting);
    ASSERT_TRUE(task.Run(false, false));
    const pid_t child = WaitForPidFile(pid_file);
    ASSERT_GT(child, 0);

    ASSERT_TRUE(KillAndWait(task));

    int wait_status = 0;
    const pid_t waited = waitpid(child, &wait_status, WNOHANG);
    const int wait_error = errno;
    if (waited >= 0) {  // still ours: running (0) or a zombie; do not leave it behind
      kill(child, SIGKILL);
      waitpid(child, &wait_status, 0);
    }
    EXPECT_TRUE(waited == -1 && wait_error == ECHILD)
        << (waited == 0 ? "the child is still running" : "the child was not reaped");
    EXPECT_EQ(tbtest::PathExists(marker), c.traps_termination) << "SIGTERM first, or not at all";
  }
}

// Adopts, for its lifetime, the processes that commands leave behind: the
// test process is made their subreaper, so that an orphan becomes its child
// and how it ended can be seen (an orphan of init may stay a zombie, which
// kill(pid, 0) still finds). On destruction, kills whatever the test watched
// and reaps every adopted process.
class OrphanCollector {
 public:
  OrphanCollector() : ok_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~OrphanCollector() {
    for (pid_t pid : watched_) kill(pid, SIGKILL);
    // What they leave behind in turn ends soon (a pause of a loop, a cat
    // at the end of its input).
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 5.0) {
      const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped == -1) break;  // no child left
      if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanCollector(const OrphanCollector&) = delete;
  OrphanCollector& operator=(const OrphanCollector&) = delete;

  bool ok() const { return ok_; }

  // How the process `pid` ended, waiting up to five seconds: "signal N" or
  // "exit N" when it was adopted and reaped here, kGoneElsewhere when its
  // own parent reaped it (a shell reaps a member of a pipeline that the
  // group's signal ended first), or "still running". Afterwards it is gone
  // or killed on destruction.
  std::string EndOf(pid_t pid) {
    watched_.push_back(pid);
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 5.0) {
      int wait_status = 0;
      const pid_t waited = waitpid(pid, &wait_status, WNOHANG);
      if (waited == pid) {
        if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
        return "exit " + std::to_string(WEXITSTATUS(wait_status));
      }
      // Not (yet) adopted: another process's child, running or a zombie, or
      // gone altogether.
      if (waited == -1 && kill(pid, 0) == -1 && errno == ESRCH) return kGoneElsewhere;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "still running";
  }

  static constexpr char kGoneElsewhere[] = "reaped by its parent";

 private:
  const bool ok_;
  std::vector<pid_t> watched_;
};

// True when EndOf gave the end of a process that `signal` ended.
bool EndedBy(const std::string& end, int signal) {
  return end == "signal " + std::to_string(signal) || end == OrphanCollector::kGoneElsewhere;
}

// Commands whose own processes outlive the shell unless the whole process
// group is ended. Each watched process writes its pid to the file that
// replaces @0 or @1 and then runs until it is ended.
struct GroupCase {
  const char* name;
  const char* command;
  int watched;        // how many pid files: 1 (@0) or 2 (@0 and @1)
  int ending_signal;  // the signal that ends the watched processes
};

const GroupCase kGroupCases[] = {
    {"a command followed by another", "sh -c 'echo $$ > @0; exec sleep 30'; echo after", 1,
     SIGTERM},
    {"a background command after cd, waited for",
     "cd / && sh -c 'echo $$ > @0; exec sleep 30' & wait", 1, SIGTERM},
    {"a pipeline", "sh -c 'echo $$ > @0; exec sleep 30' | sh -c 'echo $$ > @1; exec cat'", 2,
     SIGTERM},
    {"a command ignoring SIGTERM",
     "sh -c 'trap \"\" TERM; echo $$ > @0; while :; do sleep 0.1; done'; echo after", 1,
     SIGKILL},
};

// The command of `c` with its pid files in `dir`, and their paths.
std::string GroupCommand(const GroupCase& c, const tbtest::ScratchDir& dir,
                         std::vector<std::string>* pid_files) {
  std::string command = c.command;
  for (int i = 0; i < c.watched; ++i) {
    const std::string mark = "@" + std::to_string(i);
    pid_files->push_back(dir / ("pid" + std::to_string(i)));
    command.replace(command.find(mark), mark.size(), pid_files->back());
  }
  return command;
}

// Runs the command of every case of kGroupCases through `run_and_end`,
// which returns once the command has been ended before its time, and
// expects each process that the case watches to have been ended by the
// case's signal.
void ExpectEveryProcessEnded(
    const std::function<void(const std::string& command,
                             const std::vector<std::string>& pid_files)>& run_and_end) {
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(c.name);
    OrphanCollector orphans;
    ASSERT_TRUE(orphans.ok());
    tbtest::ScratchDir dir;
    std::vector<std::string> pid_files;
    run_and_end(GroupCommand(c, dir, &pid_files), pid_files);
    for (const std::string& pid_file : pid_files) {
      const pid_t watched = WaitForPidFile(pid_file);
      ASSERT_GT(watched, 0) << pid_file;
      const std::string end = orphans.EndOf(watched);
      EXPECT_TRUE(EndedBy(end, c.ending_signal)) << pid_file << ": " << end;
    }
  }
}

// After the limit passes, SIGTERM goes to the command's whole process group,
// and SIGKILL a second later to what is left of it: no process of the
// command runs on.
TEST(ExecPrgmGroupTest, LimitPassedEndsEveryProcessOfTheCommand) {
  ExpectEveryProcessEnded([](const std::string& command, const std::vector<std::string>&) {
    int status = kUntouched;
    EXPECT_EQ(ExecPrgm(command.c_str(), &status, 1), -2);
    EXPECT_EQ(status, 0);
  });
}

// A task killed while ExecPrgm waits ends the command's whole process group
// in the same way.
TEST(ExecPrgmGroupTest, KilledTaskEndsEveryProcessOfTheCommand) {
  ExpectEveryProcessEnded(
      [](const std::string& command, const std::vector<std::string>& pid_files) {
        CommandTask task(command);
        ASSERT_TRUE(task.Run(false, false));
        for (const std::string& pid_file : pid_files) {
          ASSERT_GT(WaitForPidFile(pid_file), 0) << pid_file;  // all of them started
        }
        ASSERT_TRUE(KillAndWait(task));
      });
}

TEST(GetAllocatedMemoryTest, IsAPlaceholder) { EXPECT_EQ(GetAllocatedMemory(), 0); }

}  // namespace
