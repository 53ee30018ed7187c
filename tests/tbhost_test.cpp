// tbhost as a user runs it, and the example host: a child process with its
// own Java VM, its standard output, standard error and exit status checked.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

extern char** environ;

namespace {

using tbtest::PathExists;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

const std::string kExamples = TB_EXAMPLES_DIR;
const std::string kGreeter = kExamples + "/greeter/examples.Greeter";
const std::string kCsvTable = kExamples + "/csvtable/examples.CsvTable";
const std::string kHello = kExamples + "/hello/examples.Hello";
const std::string kTransforms = kExamples + "/transforms/examples.Transforms";
const std::string kSampleCsv = kExamples + "/sample.csv";

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Changes to the environment of a child: a value to set, or nullopt to
// remove the variable.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` made. JAVA_HOME names the JDK
// of the build unless a change sets or removes it, so that tbhost runs the
// VM that the build and the test VMs use, whatever JDK the environment of the
// suite names (the lane of the other JDKs runs it with the javac of Debian's
// JDK on the PATH).
std::vector<std::string> ChildEnvironment(EnvChanges changes) {
  if (std::none_of(changes.begin(), changes.end(),
                   [](const auto& change) { return change.first == "JAVA_HOME"; })) {
    changes.emplace_back("JAVA_HOME", std::string(TB_JAVA_HOME));
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool changed = false;
    for (const auto& change : changes) {
      if (text.compare(0, change.first.size() + 1, change.first + "=") == 0) changed = true;
    }
    if (!changed) env.push_back(text);
  }
  for (const auto& change : changes) {
    if (change.second) env.push_back(change.first + "=" + *change.second);
  }
  return env;
}

// The arguments and environment of a child's execve, made before the fork.
class ExecArguments {
 public:
  // args[0] is the program's path.
  ExecArguments(const std::vector<std::string>& args, const EnvChanges& env_changes)
      : args_(args), env_texts_(ChildEnvironment(env_changes)) {
    for (std::string& arg : args_) argv_.push_back(&arg[0]);
    argv_.push_back(nullptr);
    for (std::string& text : env_texts_) envp_.push_back(&text[0]);
    envp_.push_back(nullptr);
  }
  // In the child: runs the program, or ends with 127.
  [[noreturn]] void Run() const {
    execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program running as a child process, with pipes on its standard input,
// output and error, read as they come: a test can watch its output while it
// runs, then collect the rest and its exit status.
class Child {
 public:
  // Runs `args` (args[0] is the program's path) in `cwd` ("" for the
  // current directory).
  Child(const std::vector<std::string>& args, const EnvChanges& env_changes = {},
        const std::string& cwd = "") {
    const ExecArguments exec(args, env_changes);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      exec.Run();
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    fds_[0] = {out_pipe[0], POLLIN, 0};
    fds_[1] = {err_pipe[0], POLLIN, 0};
    fds_[2] = {in_pipe[1], POLLOUT, 0};
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      for (pollfd& fd : fds_) CloseFd(&fd);
    }
  }

  ~Child() {
    for (pollfd& fd : fds_) CloseFd(&fd);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Queues `data` for the child's standard input.
  void Send(const std::string& data) { input_ += data; }
  // Closes its standard input once the queued data is written.
  void CloseInput() { close_input_ = true; }

  const std::string& out() const { return outcome_.out; }

  // Sends the child `signal`.
  void Signal(int signal) { kill(pid_, signal); }

  // Reads until standard output holds `text` `times` times (true), or both
  // output streams end or `seconds` pass (false).
  bool WaitForText(const std::string& text, int times, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int found = 0;
      for (size_t at = outcome_.out.find(text); at != std::string::npos;
           at = outcome_.out.find(text, at + text.size())) {
        ++found;
      }
      if (found >= times) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
  }

  // Reads until standard output has the whole line `line` (true), or both
  // output streams end or `seconds` pass (false). The limit only keeps a
  // broken program from hanging the test.
  bool WaitForLine(const std::string& line, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (("\n" + outcome_.out).find("\n" + line + "\n") != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return false;
    }
  }

  // Closes the input after what is queued (unless `close_input` is false:
  // then the child never sees its end), reads both streams to their end and
  // waits for the child. A child that does not end within a limit that no
  // working run comes near is killed, and the test fails.
  Outcome Finish(bool close_input = true) {
    if (close_input) CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the child did not end; killed";
        kill(pid_, SIGKILL);
        break;
      }
      if (!Pump(static_cast<int>(left.count()))) break;
    }
    Reap();
    return outcome_;
  }

 private:
  static void CloseFd(pollfd* fd) {
    if (fd->fd >= 0) close(fd->fd);
    fd->fd = -1;
  }

  // One round of poll: reads what is there, writes queued input. False when
  // both output streams have ended.
  bool Pump(int timeout_ms) {
    if (fds_[2].fd >= 0 && input_.empty() && close_input_) CloseFd(&fds_[2]);
    if (fds_[0].fd < 0 && fds_[1].fd < 0) return false;
    // Nothing to write: no interest in the input's readiness.
    fds_[2].events = input_.empty() ? 0 : POLLOUT;
    // A local copy: GCC's sanitizer builds misread poll() on a member.
    pollfd polled[3] = {fds_[0], fds_[1], fds_[2]};
    const int ready = poll(polled, 3, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 3; ++i) fds_[i].revents = ready > 0 ? polled[i].revents : 0;
    std::string* sinks[2] = {&outcome_.out, &outcome_.err};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds_[i].fd, chunk, sizeof(chunk));
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(&fds_[i]);
      }
    }
    if (fds_[2].fd >= 0 && fds_[2].revents != 0) {
      const ssize_t put = write(fds_[2].fd, input_.data(), input_.size());
      if (put > 0) input_.erase(0, static_cast<size_t>(put));
      if (put < 0 && errno != EAGAIN && errno != EINTR) {
        input_.clear();
        CloseFd(&fds_[2]);
      }
    }
    return true;
  }

  void Reap() {
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    outcome_.status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::array<pollfd, 3> fds_ = {{{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}};
  std::string input_;
  bool close_input_ = false;
  Outcome outcome_;
};

// Runs `args` (args[0] is the program's path) with `input` on its standard
// input, and collects its two output streams apart.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& input = "",
                   const EnvChanges& env_changes = {}, const std::string& cwd = "") {
  Child child(args, env_changes, cwd);
  child.Send(input);
  return child.Finish();
}

// Runs `args` (args[0] is the program's path) with its standard output on a
// terminal of its own (a pseudo-terminal), and its standard error too with
// `err_on_terminal`, else on a pipe. What the terminal shows is `out`.
Outcome RunOnTerminal(const std::vector<std::string>& args, const EnvChanges& env_changes,
                      bool err_on_terminal) {
  Outcome outcome;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    if (master >= 0) close(master);
    return outcome;
  }
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int err_pipe[2];
  if (terminal < 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no terminal: " << strerror(errno);
    close(master);
    return outcome;
  }
  const ExecArguments exec(args, env_changes);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, 0);
    dup2(terminal, 1);
    dup2(err_on_terminal ? terminal : err_pipe[1], 2);
    exec.Run();
  }
  close(terminal);
  close(err_pipe[1]);
  pollfd fds[2] = {{master, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // The terminal's end gives EIO once the child has closed it.
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (pid > 0) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    outcome.status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }
  return outcome;
}

// The VM options of every tbhost run of the tests: its VM checks every JNI
// call, and nothing attaches to it from outside, so its attach listener is
// left out.
const std::vector<std::string> kTestVmOptions = {"--vm-option", "-Xcheck:jni", "--vm-option",
                                                 "-XX:+DisableAttachMechanism"};

std::vector<std::string> TbhostArgs(std::vector<std::string> args) {
  args.insert(args.begin(), TB_TBHOST);
  args.insert(args.end(), kTestVmOptions.begin(), kTestVmOptions.end());
  return args;
}

// tbhost with `args` and the test VM options.
Outcome Tbhost(std::vector<std::string> args, const std::string& input = "",
               const EnvChanges& env_changes = {}, const std::string& cwd = "") {
  return RunProgram(TbhostArgs(std::move(args)), input, env_changes, cwd);
}

std::string Show(const Outcome& outcome) {
  return "status " + std::to_string(outcome.status) + "\n--- stdout:\n" + outcome.out +
         "--- stderr:\n" + outcome.err;
}

// The checking VM reports faults of the library's JNI use in these lines.
void ExpectNoJniWarnings(const Outcome& outcome) {
  for (const char* warning :
       {"WARNING in native method", "FATAL ERROR in native method", "WARNING: JNI local refs"}) {
    EXPECT_EQ(outcome.out.find(warning), std::string::npos) << warning;
    EXPECT_EQ(outcome.err.find(warning), std::string::npos) << warning;
  }
}

// True when `text` has each of `wanted` as a whole line, in this order.
::testing::AssertionResult HasLinesInOrder(const std::string& text,
                                           const std::vector<std::string>& wanted) {
  const std::vector<std::string> lines = Lines(text);
  size_t at = 0;
  for (const std::string& line : wanted) {
    while (at < lines.size() && lines[at] != line) ++at;
    if (at == lines.size()) {
      return ::testing::AssertionFailure() << "no line \"" << line << "\" (in order) in:\n"
                                           << text;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  for (const std::string& each : Lines(text)) count += each == line ? 1 : 0;
  return count;
}

// True when `text` holds each of `parts`, in this order (anywhere in a line).
::testing::AssertionResult MentionsInOrder(const std::string& text,
                                           const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "no \"" << part << "\" (in order) in:\n" << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// Compiles the Java `source` of the class `class_name` (pkg.Name) into
// `dir`, against tolbry.jar.
::testing::AssertionResult CompileJava(const std::string& dir, const std::string& class_name,
                                       const std::string& source) {
  std::string file = class_name.substr(class_name.rfind('.') + 1) + ".java";
  tbtest::WriteFile(dir + "/" + file, source);
  const Outcome compiled = RunProgram(
      {TB_JAVAC, "--release", "17", "-cp", TB_TOLBRY_JAR, "-d", dir, dir + "/" + file});
  if (compiled.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "javac failed for " << class_name << ":\n"
                                       << Show(compiled);
}

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain";

TEST(TbhostTest, GreeterCommands) {
  struct Case {
    std::vector<std::string> parameters;
    int status;
    std::vector<std::string> lines;  // expected on stdout, in order
  };
  const Case cases[] = {
      {{"name=Ada", "lang=fr"},
       0,
       {"init: ok", "host command: TB_CMD=|COMMAND:ECHO| TEXT=|Bonjour, Ada!|",
        "  -> Bonjour, Ada!", "header: X-Greeting: Bonjour, Ada!", "command: ok",
        "host command: ECHO Greeter stops after 1 greeting(s)", "exit: ok"}},
      {{"name=Grace"}, 0, {"init: ok", "header: X-Greeting: Hello, Grace!", "command: ok", "exit: ok"}},
      {{},
       1,
       {"init: ok", "error: The parameter name is missing or empty (code 1, Greeter.Command)",
        "command: FAILED: examples.Greeter.Command returned false",
        "host command: ECHO Greeter stops after 0 greeting(s)", "exit: ok"}},
      {{"name=  "},
       1,
       {"error: The parameter name is missing or empty (code 1, Greeter.Command)",
        "command: FAILED: examples.Greeter.Command returned false", "exit: ok"}},
      {{"name=Ada", "lang=xx"},
       1,
       {"error: Unknown language xx (en, fr, de or es) (code 2, xx)",
        "command: FAILED: examples.Greeter.Command returned false", "exit: ok"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"command", kGreeter};
    for (const std::string& parameter : c.parameters) {
      args.push_back("-p");
      args.push_back(parameter);
    }
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(HasLinesInOrder(outcome.out, c.lines));
    EXPECT_EQ(outcome.out.find("header:") == std::string::npos, c.status != 0);
    ExpectNoJniWarnings(outcome);
  }
}

// The example's tasks on the shared pool find the transforms of its jar (through
// ServiceLoader and the context loader) only with ServiceExecutors, in every
// command, while the pool's threads are reused by commands on two host threads.
TEST(TbhostTest, TransformsFindsItsProvidersOnThePoolOnlyWithItsLoader) {
  const std::string kNotFound =
      "error: No transform found: the pool thread's context class loader does not see the jar "
      "(code 2, Transforms.Command)";
  struct Case {
    std::vector<std::string> parameters;
    int status;
    std::string repeated;  // expected three times on stdout
    std::string summary;
  };
  const Case cases[] = {
      {{"words=Ada Grace"}, 0, "header: X-Transformed: Grace: upper=GRACE reversed=ecarG",
       "commands: 3 ok, 0 failed"},
      {{"words=Ada Grace", "pool=plain"}, 1, kNotFound, "commands: 0 ok, 3 failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"command", kTransforms, "--repeat", "3", "--threads", "2"};
    for (const std::string& parameter : c.parameters) {
      args.push_back("-p");
      args.push_back(parameter);
    }
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(HasLinesInOrder(outcome.out, {"init: ok", c.summary, "exit: ok"}));
    // Lines of commands on several threads carry their command's number.
    const auto tagged = [&](const std::string& line) {
      int count = 0;
      for (const char* tag : {"[1] ", "[2] ", "[3] "}) count += CountLines(outcome.out, tag + line);
      return count;
    };
    EXPECT_EQ(tagged(c.repeated), 3);
    EXPECT_EQ(tagged(kNotFound), c.status == 0 ? 0 : 3);
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, RepeatedCommandsOnThreadsTagTheirEvents) {
  const Outcome outcome = Tbhost({"command", kGreeter, "-p", "name=Bo", "--repeat", "7",
                                  "--threads", "3", "--command", "GREET", "--source", "browser"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  // Events print as they happen, so those of commands on other threads come
  // between them; each is tagged with its command's number.
  const std::vector<std::string> lines = Lines(outcome.out);
  std::vector<bool> seen(7, false);
  std::vector<std::vector<std::string>> events(7);
  for (const std::string& line : lines) {
    int number = 0, thread = 0, tag_length = 0;
    // "[K] " and the event ("%n" after a space would skip the event's own).
    if (sscanf(line.c_str(), "[%d]%n", &number, &tag_length) == 1 && tag_length > 0 &&
        line[tag_length] == ' ') {
      ASSERT_TRUE(number >= 1 && number <= 7) << line;
      EXPECT_FALSE(seen[number - 1]) << "an event after its command's result: " << line;
      events[number - 1].push_back(line.substr(tag_length + 1));
      continue;
    }
    if (sscanf(line.c_str(), "command %d (thread %d): ok", &number, &thread) != 2) continue;
    ASSERT_TRUE(number >= 1 && number <= 7) << line;
    EXPECT_FALSE(seen[number - 1]) << "twice: " << line;
    seen[number - 1] = true;
    // Commands k, k + 3, ... go to thread k (counted from 1).
    EXPECT_EQ(thread, (number - 1) % 3 + 1) << line;
    // The command's own events came before its result, in their order.
    EXPECT_EQ(events[number - 1],
              (std::vector<std::string>{"host command: TB_CMD=|COMMAND:ECHO| TEXT=|Hello, Bo!|",
                                        "  -> Hello, Bo!", "header: X-Greeting: Hello, Bo!"}))
        << "command " << number;
  }
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(seen[k]) << "command " << k + 1 << " missing";
  // One service instance served all of them.
  EXPECT_TRUE(HasLinesInOrder(outcome.out, {"init: ok", "commands: 7 ok, 0 failed",
                                            "  -> Greeter stops after 7 greeting(s)", "exit: ok"}));
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, FailedCommandsAmongRepeatsFailTheRun) {
  const Outcome outcome = Tbhost({"command", kGreeter, "--repeat", "3", "--threads", "2"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  for (const char* tag : {"[1] ", "[2] ", "[3] "}) {
    EXPECT_EQ(CountLines(outcome.out, tag + std::string("error: The parameter name is missing or "
                                                        "empty (code 1, Greeter.Command)")),
              1);
  }
  for (const char* result :
       {"command 1 (thread 1)", "command 2 (thread 2)", "command 3 (thread 1)"}) {
    EXPECT_EQ(CountLines(outcome.out,
                         std::string(result) + ": FAILED: examples.Greeter.Command returned false"),
              1)
        << result;
  }
  EXPECT_TRUE(HasLinesInOrder(outcome.out, {"commands: 0 ok, 3 failed", "exit: ok"}));
}

// A service that sends the host the command lines of its parameters line1,
// line2, ... and reports each one's result as an error: text the output,
// code the line's number, detail whether the host ran it.
const char kLineSender[] = R"(
import com.ardenwick.tolbry.ServiceCommand;

public class LineSender {
  public boolean Init() { return true; }
  public boolean Exit() { return true; }
  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();
    for (int i = 1; cmd.parameterExists("line" + i); i++) {
      boolean ran = cmd.command(cmd.getParameter("line" + i));
      cmd.setError(cmd.getResult(), i, ran ? "ran" : "refused");
    }
    return true;
  }
}
)";

// A service whose commands fail by their number: every fifth throws, every
// other third returns false.
const char kCounted[] = R"(
import java.util.concurrent.atomic.AtomicInteger;

public class Counted {
  private final AtomicInteger commands = new AtomicInteger();
  public boolean Init() { return true; }
  public boolean Exit() { return true; }
  public boolean Command() {
    int k = commands.incrementAndGet();
    if (k % 5 == 0) throw new IllegalStateException("the fifth");
    return k % 3 != 0;
  }
}
)";

// The figures of the row of `name` in a --stats table: calls, ok, failed.
struct StatsRow {
  bool found = false;
  long calls = -1, ok = -1, failed = -1;
  std::string rest;  // the durations and the accounting columns
};
StatsRow RowOf(const std::string& out, const std::string& name) {
  StatsRow row;
  for (const std::string& line : Lines(out)) {
    if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
    char rest[256] = {};
    if (sscanf(line.c_str() + name.size(), "%ld %ld %ld %255[^\n]", &row.calls, &row.ok,
               &row.failed, rest) >= 3) {
      row.found = true;
      row.rest = rest;
    }
  }
  return row;
}

TEST(TbhostTest, RepeatedCommandsEndWithATableOfTheirFigures) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "Counted", kCounted));
  struct Case {
    std::vector<std::string> args;
    bool table;
  };
  const Case cases[] = {
      {{"--repeat", "15"}, true},
      {{"--repeat", "15", "--threads", "4"}, true},
      {{"--repeat", "15", "--no-stats"}, false},
      {{}, false},
      {{"--stats"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"command", dir.path() + "/Counted"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    const bool repeated = c.args.size() >= 2 && c.args[0] == "--repeat";
    EXPECT_EQ(outcome.status, repeated ? 1 : 0);
    const StatsRow row = RowOf(outcome.out, "Counted");
    EXPECT_EQ(row.found, c.table);
    if (!c.table) {
      EXPECT_EQ(outcome.out.find("\nservice "), std::string::npos);
      continue;
    }
    EXPECT_TRUE(MentionsInOrder(outcome.out, {"exit: ok", "service", "calls", "ok", "failed", "p50",
                                              "p99", "max", "\nCounted "}));
    // Init, the commands and exit; of 15 commands 3 threw and 4 returned false.
    if (repeated) {
      EXPECT_EQ(row.calls, 17);
      EXPECT_EQ(row.ok, 10);
      EXPECT_EQ(row.failed, 7);
      EXPECT_EQ(CountLines(outcome.out, "Counted failed: 4 returned false, 3 threw"), 1);
    } else {
      EXPECT_EQ(row.calls, 3);
      EXPECT_EQ(row.ok, 3);
      EXPECT_EQ(row.failed, 0);
    }
    // Three durations, each a number and a unit.
    double p50 = 0, p99 = 0, max = 0;
    char u1[4] = {}, u2[4] = {}, u3[4] = {};
    EXPECT_EQ(sscanf(row.rest.c_str(), "%lf %3s %lf %3s %lf %3s", &p50, u1, &p99, u2, &max, u3), 6)
        << row.rest;
    EXPECT_EQ(outcome.out.find("cpu ms"), std::string::npos) << "no accounting asked for";
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, StatsOfADirectRunAndARenderNameTheirRows) {
  const Outcome run = Tbhost({"run", kHello, "-p", "name=Ada", "--stats"});
  SCOPED_TRACE(Show(run));
  EXPECT_EQ(run.status, 0);
  const StatsRow row = RowOf(run.out, "examples.Hello (run)");
  EXPECT_TRUE(row.found);
  EXPECT_EQ(row.calls, 1);
  EXPECT_EQ(row.ok, 1);
  // A render's table goes to standard error with its events.
  const Outcome render =
      Tbhost({"render", kCsvTable, "--in", kSampleCsv, "--out", "/dev/null", "--stats"});
  SCOPED_TRACE(Show(render));
  EXPECT_EQ(render.status, 0);
  const StatsRow rendered = RowOf(render.err, "examples.CsvTable");
  EXPECT_TRUE(rendered.found);
  EXPECT_EQ(rendered.calls, 3);  // init, render, exit
  EXPECT_EQ(rendered.ok, 3);
}

TEST(TbhostTest, AccountingAddsTheCallsCpuTimeAndAllocation) {
  const Outcome outcome = Tbhost({"command", kPlain + "/Burns", "-p", "cpu_us=20000", "-p",
                                  "bytes=4194304", "--repeat", "3", "--accounting"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(MentionsInOrder(outcome.out, {"service", "calls", "max", "cpu ms", "MB alloc"}));
  const StatsRow row = RowOf(outcome.out, "Burns");
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.calls, 5);
  double p50 = 0, p99 = 0, max = 0, cpu_ms = 0, mb = 0;
  char u1[4] = {}, u2[4] = {}, u3[4] = {};
  ASSERT_EQ(sscanf(row.rest.c_str(), "%lf %3s %lf %3s %lf %3s %lf %lf", &p50, u1, &p99, u2, &max,
                   u3, &cpu_ms, &mb),
            8)
      << row.rest;
  // Three commands of 20 ms of CPU and 4 MiB each, with init and exit.
  EXPECT_GE(cpu_ms, 60);
  EXPECT_LT(cpu_ms, 60 * 2 + 500);
  EXPECT_GE(mb, 12);
  EXPECT_LT(mb, 12 * 2 + 16);
  EXPECT_TRUE(MentionsInOrder(outcome.out, {"estimated from the 5 calls measured"}));
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, AFlightRecordingHoldsAnEventOfEveryCall) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "Counted", kCounted));
  const std::string recording = dir / "run.jfr";
  // A recording makes the VM unlock, from code that it compiled, locks that it
  // took in its own code, where the thread checker is told not to look
  // (tests/tsan.supp): in that lane the checker would report each unlock.
  const char* tsan = getenv("TSAN_OPTIONS");
  const EnvChanges env = {
      {"TSAN_OPTIONS", std::string(tsan != nullptr ? tsan : "") + ":report_mutex_bugs=0"}};
  const Outcome outcome = Tbhost(
      {"command", dir.path() + "/Counted", "--repeat", "4", "--threads", "2", "--jfr", recording},
      "", env);
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);  // the third command returns false
  ExpectNoJniWarnings(outcome);
  ASSERT_TRUE(PathExists(recording));
  const Outcome printed = RunProgram(
      {std::string(TB_JAVA_HOME) + "/bin/jfr", "print", "--events", "tbjava.ServiceCall", recording});
  SCOPED_TRACE(Show(printed));
  ASSERT_EQ(printed.status, 0);
  EXPECT_EQ(CountLines(printed.out, "tbjava.ServiceCall {"), 6);
  EXPECT_EQ(CountLines(printed.out, "  service = \"Counted\""), 6);
  EXPECT_EQ(CountLines(printed.out, "  className = \"Counted\""), 6);
  EXPECT_EQ(CountLines(printed.out, "  method = \"Init\""), 1);
  EXPECT_EQ(CountLines(printed.out, "  method = \"Command\""), 4);
  EXPECT_EQ(CountLines(printed.out, "  method = \"Exit\""), 1);
  EXPECT_EQ(CountLines(printed.out, "  result = \"ok\""), 5);
  EXPECT_EQ(CountLines(printed.out, "  result = \"returned false\""), 1);
  // Each with its duration and the name of its thread.
  int durations = 0, threads = 0;
  for (const std::string& line : Lines(printed.out)) {
    durations += line.compare(0, 13, "  duration = ") == 0 ? 1 : 0;
    threads += line.compare(0, 15, "  threadName = ") == 0 ? 1 : 0;
  }
  EXPECT_EQ(durations, 6);
  EXPECT_EQ(threads, 6);
}

TEST(TbhostTest, AnswersHostCommandLines) {
  ScratchDir dir;
  WriteFile(dir / "LineSender.java", kLineSender);
  const Outcome compiled = RunProgram({TB_JAVAC, "--release", "17", "-cp", TB_TOLBRY_JAR, "-d",
                                       dir.path(), dir / "LineSender.java"});
  ASSERT_EQ(compiled.status, 0) << Show(compiled);

  const std::string big(300, 'x');  // longer than the library's first fetch buffer
  const Outcome outcome = Tbhost(
      {"command", dir / "LineSender", "--name", "lines", "-p", "big=" + big,
       "-p", "line1=TB_CMD=|COMMAND:ECHO| TEXT=|hello there|",
       "-p", "line2=ECHO bare words",
       "-p", "line3=TB_CMD=|COMMAND:FROB| X=|1|",
       "-p", "line4=TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|",
       "-p", "line5=TB_CMD=|COMMAND:REPORT_EXCEPTION| MESSAGE=|Exception occured (X)|",
       "-p", "line6=TB_CMD=|COMMAND:PARAMS|"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(HasLinesInOrder(
      outcome.out,
      {"host command: TB_CMD=|COMMAND:ECHO| TEXT=|hello there|", "  -> hello there",
       "error: hello there (code 1, ran)",
       "host command: ECHO bare words", "  -> bare words", "error: bare words (code 2, ran)",
       // A refused line leaves the last output as it was.
       "host command: TB_CMD=|COMMAND:FROB| X=|1|", "  -> refused",
       "error: bare words (code 3, refused)",
       "error: bare words (code 4, ran)",
       // A report is accepted with an empty output.
       "exception report: Exception occured (X)", "error:  (code 5, ran)",
       "host command: TB_CMD=|COMMAND:PARAMS|", "  -> TB_JAVA_SERVICE_NAME=lines",
       "     TB_JAVA_SERVICE_PATH=" + dir / "LineSender", "     big=" + big,
       // The whole output reached Java, also past the first 256 bytes.
       "error: TB_JAVA_SERVICE_NAME=lines", "       big=" + big, "command: ok"}));
  // Only what Java sent is shown: the library's own fetch of a long output is not.
  EXPECT_EQ(CountLines(outcome.out, "host command: TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|"), 0);
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, RendersCsvToAFile) {
  ScratchDir dir;
  const std::string out = dir / "table.html";
  const Outcome outcome = Tbhost({"render", kCsvTable, "--in", kSampleCsv, "--out", out});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(HasLinesInOrder(outcome.err, {"init: ok", "content type: text/html; charset=utf-8",
                                            "exit: ok"}));
  const std::string html = ReadFile(out);
  EXPECT_NE(html.find("<tr><th>City</th><th>Country</th><th>Population</th></tr>"),
            std::string::npos) << html;
  EXPECT_NE(html.find("<td>Washington, D.C.</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>Sao Paulo &quot;SP&quot;</td>"), std::string::npos) << html;
  EXPECT_NE(outcome.err.find("render: ok (" + std::to_string(html.size()) + " bytes)"),
            std::string::npos);
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, RendersStandardInputToStandardOutput) {
  const Outcome outcome = Tbhost({"render", kCsvTable, "--in", "-", "--text1", "Cities <1>"},
                                 "a,b\r\n1,2\r\n");
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  // Standard output carries the rendered bytes alone.
  EXPECT_EQ(outcome.out.compare(0, 16, "<!DOCTYPE html>\n"), 0);
  EXPECT_TRUE(HasLinesInOrder(outcome.out, {"<caption>Cities &lt;1&gt;</caption>",
                                            "<tr><th>a</th><th>b</th></tr>",
                                            "<tr><td>1</td><td>2</td></tr>", "</html>"}));
  EXPECT_NE(outcome.err.find("content type: text/html; charset=utf-8"), std::string::npos);
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, RefusedRendersReportTheReason) {
  ScratchDir dir;
  WriteFile(dir / "bad.csv", "a,\"open\n");
  WriteFile(dir / "empty.csv", "");
  struct Case {
    std::string service;
    std::string input;
    std::string error_line;
  };
  const Case cases[] = {
      {kCsvTable, dir / "empty.csv",
       "render: FAILED: examples.CsvTable.Render refused: The input is empty: expected CSV text"},
      {kCsvTable, dir / "bad.csv",
       "render: FAILED: examples.CsvTable.Render refused: The input is not valid CSV: the quoted "
       "field that begins on line 1 is not closed"},
      {kGreeter, kSampleCsv,
       "render: FAILED: examples.Greeter has no method boolean Render(tbrend): it is not a "
       "renderer service"},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "out.html";
    const Outcome outcome = Tbhost({"render", c.service, "--in", c.input, "--out", out});
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(HasLinesInOrder(outcome.err, {"init: ok", c.error_line, "exit: ok"}));
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(PathExists(out)) << "no output is written for a failed render";
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, RunsAMethodDirectly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"run", kHello, "-p", "name=Ada"},
       0,
       {"host command: TB_CMD=|COMMAND:ECHO| TEXT=|Hello, Ada, from examples.Hello|",
        "  -> Hello, Ada, from examples.Hello", "run: ok (returned 0)"}},
      {{"run", kHello + ":main", "--name", "greeting"},
       0,
       {"  -> Hello, world, from greeting", "run: ok (returned 0)"}},
      {{"run", kHello + ":absent"}, 1, {"run: FAILED: examples.Hello has no method int absent()"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Tbhost(c.args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(HasLinesInOrder(outcome.out, c.lines));
    EXPECT_EQ(outcome.err.find("the run of") != std::string::npos, c.status != 0);
    ExpectNoJniWarnings(outcome);
  }
}

// A packaged service, for the tests that compile one.
const char kNotes[] = R"(
package my;

public class Notes {
  public boolean Init() { return true; }
  public boolean Command() { return true; }
  public boolean Exit() { return true; }
}
)";

TEST(TbhostTest, EveryFailureSaysWhy) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "my.Notes", kNotes));
  const std::string greeter_jar = kExamples + "/greeter.jar";
  const std::string no_jar = kExamples + "/greeterx";
  struct Case {
    std::vector<std::string> args;
    bool started;                  // the service started (or the run began)
    std::vector<std::string> out;  // parts of standard output, in order
    std::string err;               // standard error, whole
  };
  const Case cases[] = {
      // The service did not start: nothing is sent to it, and standard
      // error sums up what did not start.
      {{"command", kGreeter + "x"},
       false,
       {"init: FAILED: class examples.Greeterx not found in " + greeter_jar +
        " (looked for examples/Greeterx.class and in "},
       "tbhost: the service examples.Greeterx (" + kGreeter + "x) did not start\n"},
      {{"command", kPlain + "/MainOnly"},
       false,
       {"init: FAILED: MainOnly has no method boolean Init()"},
       "tbhost: the service MainOnly (" + kPlain + "/MainOnly) did not start\n"},
      {{"command", kPlain + "/Throwing"},
       false,
       {"init: FAILED: Throwing.Init threw java.lang.IllegalStateException: init fails\n"
        "    at Throwing.Init(Throwing.java:"},
       "tbhost: the service Throwing (" + kPlain + "/Throwing) did not start\n"},
      // The class exists with another case: names are case-sensitive.
      {{"command", dir / "my.notes"},
       false,
       {"init: FAILED: class my.notes not found in " + dir.path() + "/ (looked for my/notes.class",
        "; there is " + (dir / "my/Notes.class") + ", and names are case-sensitive\n"},
       "tbhost: the service my.notes (" + (dir / "my.notes") + ") did not start\n"},
      // A location that is neither a directory nor a jar.
      {{"command", "/no/such/dir/Svc"},
       false,
       {"init: FAILED: class Svc not found: the directory /no/such/dir/ does not exist\n"},
       "tbhost: the service Svc (/no/such/dir/Svc) did not start: neither the directory "
       "/no/such/dir nor the archive /no/such/dir.jar exists\n"},
      {{"command", no_jar + "/examples.Greeter"},
       false,
       {"init: FAILED: class examples.Greeter not found: the directory " + no_jar +
        "/ does not exist\n"},
       "tbhost: the service examples.Greeter (" + no_jar + "/examples.Greeter) did not start: "
       "neither the directory " + no_jar + " nor the archive " + no_jar + ".jar exists\n"},
      // The service started; its command and exit fail.
      {{"command", kPlain + "/Faulty", "-p", "throw="},
       true,
       {"init: ok\n",
        "command: FAILED: Faulty.Command threw java.lang.IllegalStateException: asked to throw\n"
        "    at Faulty.Command(Faulty.java:",
        "\n  Caused by: java.lang.IllegalArgumentException: the cause\n",
        "exit: FAILED: Faulty.Exit threw java.lang.UnsupportedOperationException: exit refused\n"
        "    at Faulty.Exit(Faulty.java:"},
       ""},
      {{"command", kPlain + "/Faulty", "-p", "refuse="},
       true,
       {"init: ok\ncommand: FAILED: Faulty.Command returned false\n"
        "exit: FAILED: Faulty.Exit returned false\n"},
       ""},
      // Direct runs: what the method returned or threw, or why it is not one.
      {{"run", kPlain + "/ClassicMain"},
       true,
       {"run: FAILED: ClassicMain has no method int main()",
        "; its main is void main(String[]), and a direct run needs int main()\n"},
       "tbhost: the run of " + kPlain + "/ClassicMain failed\n"},
      {{"run", kPlain + "/Returns", "-p", "code=3"},
       true,
       {"run: FAILED: Returns.main returned 3\n"},
       "tbhost: the run of " + kPlain + "/Returns failed\n"},
      {{"run", kPlain + "/Throwing"},
       true,
       {"run: FAILED: Throwing.main threw java.lang.IllegalStateException: main fails\n"
        "    at Throwing.main(Throwing.java:"},
       "tbhost: the run of " + kPlain + "/Throwing failed\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Tbhost(c.args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(MentionsInOrder(outcome.out, c.out));
    EXPECT_EQ(outcome.err, c.err);
    if (!c.started) {
      EXPECT_EQ(outcome.out.compare(0, 14, "init: FAILED: "), 0);
    }
    EXPECT_EQ(outcome.out.find("command:") == std::string::npos, !c.started || c.args[0] == "run");
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, TraceExceptionsShowsWholeTracesAndNothingOfTheStart) {
  // Without it, each throwable shows its first frames.
  const Outcome cut = Tbhost({"command", kPlain + "/DeepThrow"});
  SCOPED_TRACE(Show(cut));
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(MentionsInOrder(
      cut.out,
      {"command: FAILED: DeepThrow.Command threw java.lang.IllegalStateException: deep down\n"
       "    at DeepThrow.down(DeepThrow.java:18)\n"
       "    at DeepThrow.down(DeepThrow.java:13)\n"
       "    at DeepThrow.down(DeepThrow.java:13)\n"
       "    ... 9 more lines (--trace-exceptions shows them)\n"
       "  Caused by: java.lang.IllegalArgumentException: the root\n"
       "    at DeepThrow.cause(DeepThrow.java:26)\n",
       "    ... 3 more lines (--trace-exceptions shows them)\n"
       "exit: ok\n"}));

  const Outcome whole = Tbhost({"command", kPlain + "/DeepThrow", "--trace-exceptions"});
  SCOPED_TRACE(Show(whole));
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.out.find("more lines"), std::string::npos);
  EXPECT_EQ(CountLines(whole.out, "    at DeepThrow.down(DeepThrow.java:13)"), 10);
  EXPECT_TRUE(MentionsInOrder(
      whole.out, {"deep down\n",
                  "    at DeepThrow.Command(DeepThrow.java:8)\n"
                  "  Caused by: java.lang.IllegalArgumentException: the root\n",
                  "    at DeepThrow.down(DeepThrow.java:16)\n"}));

  // The VM's start throws and catches exceptions of its own: none shows.
  const Outcome clean = Tbhost({"command", kGreeter, "-p", "name=Ada", "--trace-exceptions"});
  SCOPED_TRACE(Show(clean));
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
  EXPECT_EQ(clean.out.find("xception"), std::string::npos);
  ExpectNoJniWarnings(whole);
}

TEST(TbhostTest, APackagedClassNamedInsideItsDirectoryGetsAHint) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "my.Notes", kNotes));
  const Outcome bare = Tbhost({"command", "my.Notes"}, "", {}, dir.path());
  EXPECT_EQ(bare.status, 2) << Show(bare);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err,
            "tbhost: bad service path \"my.Notes\": no location before the class, and no "
            "my.Notes.class in the current directory; ./my/Notes.class is here: write "
            "./my.Notes\n");
  const Outcome hinted = Tbhost({"command", "./my.Notes"}, "", {}, dir.path());
  EXPECT_EQ(hinted.status, 0) << Show(hinted);
  EXPECT_TRUE(HasLinesInOrder(hinted.out, {"init: ok", "command: ok", "exit: ok"}));
}

// A service that loads a native library calls a method that JDK 25 restricts:
// it warns of it unless the VM options enable native access, which reach the
// VM as given (JDK 17 takes the option too, and restricts nothing).
TEST(TbhostTest, NativeAccessEnabledForServicesLoadsWithoutAWarning) {
  const std::string user = std::string(TB_SERVICES_DIR) + "/native/native/NativeUser";
  const Outcome outcome = Tbhost({"command", user, "--vm-option", "--enable-native-access=ALL-UNNAMED"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "init: ok\ncommand: ok\nexit: ok\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(TbhostTest, JavaEndingTheProcessIsReported) {
  const Outcome outcome = Tbhost({"command", kPlain + "/Exits", "-p", "exit=5"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.out, "init: ok\n*** The Java VM ends the process with exit code 5 ***\n");
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, LibraryMessagesGoWithTheEvents) {
  // A Java home without a runtime: the VM starts, the library warns, and a
  // service that needs the runtime's security settings fails its init (on
  // JDK 17 every service does, as its class loading needs them too).
  ScratchDir home;
  const Outcome outcome = Tbhost({"render", kPlain + "/DigestRenderer", "--in", kSampleCsv,
                                  "--java-home", home.path(), "--jvm", TB_JVM_LIBRARY});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  // A render's events go to standard error, and the warning with them, in
  // its place before the init's result: standard output carries only the
  // rendered bytes.
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(MentionsInOrder(
      outcome.err, {"*****\n*****\n*****\n*****\n*****\nThe Java home " + home.path() +
                        " holds no usable Java runtime: java.security.Security cannot be "
                        "initialised",
                    ")\n*****\n*****\n*****\n*****\n*****\ninit: FAILED: "}));
  // With the JDK's own home the same service renders, without a warning.
  const Outcome usable = Tbhost({"render", kPlain + "/DigestRenderer", "--in", kSampleCsv,
                                 "--java-home", TB_JAVA_HOME, "--jvm", TB_JVM_LIBRARY});
  EXPECT_EQ(usable.status, 0) << Show(usable);
  EXPECT_EQ(usable.out.size(), 64u) << Show(usable);
  EXPECT_EQ(usable.err.find("*****"), std::string::npos) << Show(usable);
}

TEST(TbhostTest, EventsPrintWhileTheCommandRuns) {
  ScratchDir dir;
  const std::string go = dir / "go";
  Child child(TbhostArgs({"command", kPlain + "/Waits", "-p", "file=" + go}));
  // The service waits for the file; what it did before is out already.
  EXPECT_TRUE(child.WaitForLine("error: waiting for " + go + " (code 0)", 60)) << child.out();
  EXPECT_EQ(child.out().find("command:"), std::string::npos) << child.out();
  WriteFile(go, "");
  const Outcome outcome = child.Finish();
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  // In order with what the Java code printed itself.
  EXPECT_EQ(outcome.out, "init: ok\nerror: running (code 0)\nprinted by Java\nerror: waiting for " +
                             go + " (code 0)\ncommand: ok\nexit: ok\n");
  ExpectNoJniWarnings(outcome);
}

// The VM runs with -Xrs and prints no thread dump on SIGQUIT: tbhost prints
// one with the events each time, and the run goes on.
TEST(TbhostTest, QuitSignalPrintsAThreadDumpAndTheRunGoesOn) {
  ScratchDir dir;
  const std::string go = dir / "go";
  Child child(TbhostArgs({"command", kPlain + "/Waits", "-p", "file=" + go}));
  ASSERT_TRUE(child.WaitForLine("error: waiting for " + go + " (code 0)", 60)) << child.out();
  for (int dumps = 1; dumps <= 2; ++dumps) {
    child.Signal(SIGQUIT);
    EXPECT_TRUE(child.WaitForText("\tat Waits.Command(Waits.java:", dumps, 60)) << child.out();
  }
  WriteFile(go, "");
  const Outcome outcome = child.Finish();
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  const std::vector<std::string> dump = {"Full thread dump ", "\"tbjava-host-",
                                         "java.lang.Thread.State: TIMED_WAITING (sleeping)",
                                         "\tat Waits.Command(Waits.java:", "JNI global refs: "};
  std::vector<std::string> expected = {"error: waiting for " + go + " (code 0)\n"};
  for (int dumps = 1; dumps <= 2; ++dumps) expected.insert(expected.end(), dump.begin(), dump.end());
  expected.insert(expected.end(), {"command: ok\n", "exit: ok\n"});
  EXPECT_TRUE(MentionsInOrder(outcome.out, expected));
  EXPECT_EQ(outcome.err, "");
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, KeepAttachedKeepsTheJavaThreadOfAHostThread) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> sequences;  // each on stdout, in order
  };
  const std::vector<std::string> memo = {"command", kPlain + "/ThreadMemo", "--repeat"};
  const std::string first = "error: call 1 on this thread (code 0)";
  const std::string second = "error: call 2 on this thread (code 0)";
  const Case cases[] = {
      // Each call attaches the host thread anew, as a new Java thread.
      {{"3"}, {{first, "command 1: ok", first, "command 2: ok", first, "command 3: ok"}}},
      // It stays attached: the same Thread, with its ThreadLocal.
      {{"3", "--keep-attached"},
       {{first, "command 1: ok", second, "command 2: ok", "error: call 3 on this thread (code 0)",
         "command 3: ok"}}},
      // So does each of several host threads, as a Java thread of its own.
      {{"4", "--threads", "2", "--keep-attached"},
       {{"[1] " + first, "[3] " + second}, {"[2] " + first, "[4] " + second}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = memo;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 0);
    for (const std::vector<std::string>& sequence : c.sequences) {
      EXPECT_TRUE(HasLinesInOrder(outcome.out, sequence));
    }
    ExpectNoJniWarnings(outcome);
  }
}

// The line of `text` that begins with `prefix`, without it; "" when none.
std::string LineAfter(const std::string& text, const std::string& prefix) {
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

TEST(TbhostTest, VerboseShowsWhatTheVmStartsWith) {
  const Outcome outcome =
      Tbhost({"command", kPlain + "/SystemProperty", "-p", "name=java.class.path", "--java-home",
              TB_JAVA_HOME, "--initial-heap", "16m", "--max-heap", "64m", "--verbose"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  const std::string install_dir = TB_BUILD_DIR;
  EXPECT_TRUE(HasLinesInOrder(
      outcome.err,
      {"tbhost: library " + install_dir + "libtbjava.so (version " TB_VERSION ")",
       "tbhost: installation directory " + install_dir,
       "tbhost: Java runtime " TB_JAVA_HOME "/lib/server/libjvm.so",
       "tbhost: Java home " TB_JAVA_HOME " (from --java-home)",
       "tbhost: VM options -Xms16m -Xmx64m -Xcheck:jni -XX:+DisableAttachMechanism; the library "
       "adds -Djava.class.path, -Djava.home and -Xrs"}));
  // The class path shown is the one the VM got. The build tree holds no
  // class in its place, so it begins with the archive.
  const std::string class_path = LineAfter(outcome.err, "tbhost: class path ");
  const std::string archive = install_dir + "Bin/tolbry.jar:";
  EXPECT_EQ(class_path.compare(0, archive.size(), archive), 0) << class_path;
  EXPECT_TRUE(HasLinesInOrder(outcome.out, {"error: " + class_path + " (code 0)"}));
  EXPECT_EQ(Lines(outcome.err).size(), 6u);
}

TEST(TbhostTest, VersionNamesTbhostTheLibraryAndJava) {
  const std::string version = LineAfter(ReadFile(TB_JAVA_HOME "/release"), "JAVA_RUNTIME_VERSION=");
  ASSERT_GT(version.size(), 2u);
  const std::string install_dir = TB_BUILD_DIR;
  const Outcome outcome = RunProgram({TB_TBHOST, "--version", "--java-home", TB_JAVA_HOME});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "tbhost " TB_VERSION "\nlibtbjava " TB_VERSION " (" + install_dir +
                             "libtbjava.so)\nJava " + version.substr(1, version.size() - 2) +
                             " (" TB_JAVA_HOME ")\n");
  EXPECT_EQ(outcome.err, "");
  // What it cannot find it says, and the rest it still shows.
  const Outcome missing = RunProgram({TB_TBHOST, "--version", "--library",
                                      "/nonexistent/libtbjava.so", "--java-home", TB_JAVA_HOME});
  SCOPED_TRACE(Show(missing));
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(HasLinesInOrder(missing.out, {"tbhost " TB_VERSION}));
  EXPECT_NE(missing.out.find("\nJava " + version.substr(1, version.size() - 2)), std::string::npos);
  EXPECT_EQ(missing.err, "tbhost: libtbjava: libtbjava not found: /nonexistent/libtbjava.so\n");
  const Outcome no_java = RunProgram({TB_TBHOST, "--version", "--java-home", "/nonexistent"});
  SCOPED_TRACE(Show(no_java));
  EXPECT_EQ(no_java.status, 2);
  EXPECT_EQ(no_java.out, "tbhost " TB_VERSION "\nlibtbjava " TB_VERSION " (" + install_dir +
                             "libtbjava.so)\n");
  EXPECT_TRUE(MentionsInOrder(no_java.err, {"tbhost: Java: no Java runtime library found: "
                                            "/nonexistent/lib/server/libjvm.so"}));
}

// The figures of one reload round, read from "after round K: ..." lines.
struct RoundFigures {
  int round = 0;
  long classes = -1, descriptors = -1;
};

TEST(TbhostTest, ReloadRunsRoundsAndReportsTheGrowth) {
  const Outcome outcome = Tbhost({"command", kGreeter, "-p", "name=Ada", "--repeat", "2",
                                  "--threads", "2", "--reload", "3"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  std::vector<std::string> rounds;
  for (int k = 1; k <= 4; ++k) {
    // Each round has a service instance of its own: its count starts again.
    rounds.insert(rounds.end(),
                  {"round " + std::to_string(k) + " of 4", "init: ok", "commands: 2 ok, 0 failed",
                   "  -> Greeter stops after 2 greeting(s)", "exit: ok"});
  }
  EXPECT_TRUE(HasLinesInOrder(outcome.out, rounds));
  EXPECT_EQ(CountLines(outcome.out, "init: ok"), 4);
  EXPECT_EQ(CountLines(outcome.out, "exit: ok"), 4);

  std::vector<RoundFigures> figures;
  for (const std::string& line : Lines(outcome.out)) {
    RoundFigures f;
    if (sscanf(line.c_str(), "after round %d: %ld loaded classes, %ld open descriptors", &f.round,
               &f.classes, &f.descriptors) == 3) {
      figures.push_back(f);
    }
  }
  ASSERT_EQ(figures.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(figures[k].round, k + 1);
    EXPECT_GT(figures[k].classes, 100);
    EXPECT_GT(figures[k].descriptors, 2);
  }
  // The last line: the growth from the first round's figures to the last's.
  const std::vector<std::string> lines = Lines(outcome.out);
  int last_round = 0;
  long class_growth = 0, first_classes = 0, last_classes = 0;
  long fd_growth = 0, first_fds = 0, last_fds = 0;
  ASSERT_EQ(sscanf(lines.back().c_str(),
                   "growth from round 1 to round %d: loaded classes %ld (%ld -> %ld), open "
                   "descriptors %ld (%ld -> %ld)",
                   &last_round, &class_growth, &first_classes, &last_classes, &fd_growth,
                   &first_fds, &last_fds),
            7)
      << lines.back();
  EXPECT_EQ(last_round, 4);
  EXPECT_EQ(first_classes, figures[0].classes);
  EXPECT_EQ(last_classes, figures[3].classes);
  EXPECT_EQ(class_growth, last_classes - first_classes);
  EXPECT_EQ(first_fds, figures[0].descriptors);
  EXPECT_EQ(last_fds, figures[3].descriptors);
  EXPECT_EQ(fd_growth, last_fds - first_fds);
  EXPECT_NE(lines.back().find(class_growth < 0 ? "classes -" : "classes +"), std::string::npos);
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, ReloadStopsAtAServiceThatDoesNotExit) {
  const Outcome outcome = Tbhost({"command", kPlain + "/Faulty", "-p", "refuse=", "--reload", "2"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(HasLinesInOrder(
      outcome.out, {"round 1 of 3", "init: ok", "exit: FAILED: Faulty.Exit returned false",
                    "reload: stopped, the service did not exit"}));
  EXPECT_EQ(CountLines(outcome.out, "init: ok"), 1);
  EXPECT_EQ(LineAfter(outcome.out, "growth from round 1 to round ").compare(0, 2, "1:"), 0);
}

// A service that tells in each round's commands what the earlier rounds
// left: whether the loader of the round before is alive, and whether the
// command's Java thread served an earlier round. It keeps what survives a
// round in system properties, with JDK classes only. Its parameters:
//   keep=static       its instance stays reachable from a system property
//   keep=threadlocal  each command leaves its instance in a ThreadLocal
//   fail=even         Init fails in even rounds
//   linger=MS         Exit starts a daemon thread that ends MS ms later
const char kRoundWatch[] = R"(
import com.ardenwick.tolbry.ServiceCommand;
import java.lang.ref.WeakReference;
import java.util.Map;
import java.util.Vector;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

public class RoundWatch {
  private static final ThreadLocal<RoundWatch> kept = new ThreadLocal<>();
  private int round;
  private String earlier;

  @SuppressWarnings("unchecked")
  private static <T> T shared(String key, T initial) {
    Object there = System.getProperties().putIfAbsent(key, initial);
    return there != null ? (T) there : initial;
  }

  private static String parameter(String name) {
    ServiceCommand cmd = ServiceCommand.current();
    return cmd.parameterExists(name) ? cmd.getParameter(name) : "";
  }

  public boolean Init() {
    round = shared("tbtest.round", new AtomicInteger()).incrementAndGet();
    Object last = System.getProperties().put(
        "tbtest.loader", new WeakReference<>(RoundWatch.class.getClassLoader()));
    earlier = last == null ? "no earlier round"
        : ((WeakReference<?>) last).get() == null ? "the earlier round's loader was collected"
        : "the earlier round's loader is alive";
    if (parameter("keep").equals("static")) {
      shared("tbtest.kept", new Vector<Object>()).add(this);
    }
    return !(parameter("fail").equals("even") && round % 2 == 0);
  }

  public boolean Command() {
    Map<Long, Integer> threads = shared("tbtest.threads", new ConcurrentHashMap<Long, Integer>());
    Integer first = threads.putIfAbsent(Thread.currentThread().getId(), round);
    String thread = first == null ? "a new thread"
        : first == round ? "a thread of this round" : "a thread of round " + first;
    if (parameter("keep").equals("threadlocal")) {
      kept.set(this);
    }
    ServiceCommand.current().setError("round " + round + ": " + earlier + "; on " + thread, 0, "");
    return true;
  }

  public boolean Exit() {
    if (!parameter("linger").isEmpty()) {
      long ms = Long.parseLong(parameter("linger"));
      Thread lingering = new Thread(() -> {
        try {
          Thread.sleep(ms);
        } catch (InterruptedException e) {
          // ends now
        }
      }, "lingering");
      lingering.setDaemon(true);
      lingering.start();
    }
    return true;
  }
}
)";

// tbhost over RoundWatch, compiled into `dir`, with `args` after the path.
Outcome RoundWatchRun(const ScratchDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"command", dir / "RoundWatch"};
  all.insert(all.end(), args.begin(), args.end());
  return Tbhost(all);
}

// The count of the line "service class loaders alive S s after round K: N",
// or -1 when there is none.
long LoadersAlive(const std::string& out, const std::string& after) {
  const std::string text = LineAfter(out, "service class loaders alive " + after + ": ");
  return text.empty() ? -1 : std::stol(text);
}

TEST(TbhostTest, ReloadCountsTheServiceLoadersAliveAfterTheLastRound) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "RoundWatch", kRoundWatch));
  struct Case {
    std::vector<std::string> args;
    std::string after;  // what the line says of the wait and the round
    long alive;
  };
  const Case cases[] = {
      {{"--reload", "2", "--settle", "0"}, "0 s after round 3", 0},
      // Every round's loader stays reachable from a system property.
      {{"--reload", "2", "--settle", "0", "-p", "keep=static"}, "0 s after round 3", 3},
      // Each Exit leaves a thread that ends 1.5 s later. The default wait
      // after the first round and after the last (the library's grace
      // period for its reports, and 2 s more) outlasts it; without a wait
      // the threads of both rounds still hold their loaders.
      {{"--reload", "1", "-p", "linger=1500"}, "4 s after round 2", 0},
      {{"--reload", "1", "--vm-option", "-Dtbjava.leftoverGraceMillis=500", "-p", "linger=1500"},
       "2.5 s after round 2", 0},
      {{"--reload", "1", "--settle", "0", "-p", "linger=1500"}, "0 s after round 2", 2},
      {{"--reload", "1", "--settle", "2.5", "--vm-options", "-Dtbjava.leftoverGraceMillis=0", "-p",
        "linger=1500"},
       "2.5 s after round 2", 0},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RoundWatchRun(dir, c.args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(LoadersAlive(outcome.out, c.after), c.alive);
    const std::vector<std::string> lines = Lines(outcome.out);
    ASSERT_GE(lines.size(), 3u);
    // The count comes after the rounds, before the growth.
    EXPECT_EQ(lines[lines.size() - 2].compare(0, 28, "service class loaders alive "), 0);
    EXPECT_EQ(lines[lines.size() - 3].compare(0, 8, "rounds: "), 0);
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, ReloadThreadsLiveAcrossRounds) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "RoundWatch", kRoundWatch));
  const std::vector<std::string> run = {"--repeat", "2",        "--threads", "2", "--reload", "1",
                                        "--settle", "0",        "-p",        "keep=threadlocal"};
  struct Case {
    std::vector<std::string> args;
    std::string second_round_thread;  // what round 2's commands ran on
    int drops;  // ThreadLocal entries of the service that the library dropped
  };
  const Case cases[] = {
      // Each call attaches a host thread as a new Java thread, which ends
      // with the call, and its ThreadLocals with it.
      {{}, "a new thread", 0},
      // Kept threads serve every round. What a round left in their
      // ThreadLocals they drop at their next entry into the library, which
      // tbhost makes after the first and the last round.
      {{"--keep-attached"}, "a thread of round 1", 4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = run;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = RoundWatchRun(dir, args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 0);
    const std::string next_calls =
        "next calls of the 2 command threads: 2 refused (no service named \"RoundWatch\")";
    for (const char* tag : {"[1] ", "[2] "}) {
      EXPECT_TRUE(HasLinesInOrder(
          outcome.out,
          {"round 1 of 2", tag + std::string("error: round 1: no earlier round; on a new thread (code 0)"),
           "exit: ok", next_calls, "round 2 of 2",
           std::string(tag) + "error: round 2: the earlier round's loader was collected; on " +
               c.second_round_thread + " (code 0)",
           "exit: ok", next_calls}));
    }
    int drops = 0;
    for (const std::string& line : Lines(outcome.out)) {
      if (line.compare(0, 25, "*** Service \"RoundWatch\" ") == 0 &&
          line.find("ThreadLocal") != std::string::npos) {
        ++drops;
      }
    }
    EXPECT_EQ(drops, c.drops);
    EXPECT_EQ(LoadersAlive(outcome.out, "0 s after round 2"), 0);
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, NoGcLeavesTheLoaderOfTheRoundBefore) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "RoundWatch", kRoundWatch));
  struct Case {
    std::vector<std::string> args;
    std::string earlier;     // what round 2 finds of round 1's loader
    std::string figures;     // the end of the lines of the figures
  };
  const Case cases[] = {
      {{}, "the earlier round's loader was collected", " open descriptors"},
      {{"--no-gc"}, "the earlier round's loader is alive", " open descriptors (no collection)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--reload", "2", "--settle", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = RoundWatchRun(dir, args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(HasLinesInOrder(
        outcome.out, {"error: round 1: no earlier round; on a new thread (code 0)",
                      "error: round 2: " + c.earlier + "; on a new thread (code 0)",
                      "error: round 3: " + c.earlier + "; on a new thread (code 0)"}));
    int figures = 0;
    for (const std::string& line : Lines(outcome.out)) {
      if (line.compare(0, 12, "after round ") != 0) continue;
      ++figures;
      EXPECT_TRUE(line.size() > c.figures.size() &&
                  line.compare(line.size() - c.figures.size(), c.figures.size(), c.figures) == 0)
          << line;
    }
    EXPECT_EQ(figures, 3);
    // After the last round it collects in either mode: nothing is left.
    EXPECT_EQ(LoadersAlive(outcome.out, "0 s after round 3"), 0);
  }
}

TEST(TbhostTest, ReloadTriesAgainAfterAFailedInit) {
  ScratchDir dir;
  ASSERT_TRUE(CompileJava(dir.path(), "RoundWatch", kRoundWatch));
  const Outcome outcome = RoundWatchRun(dir, {"--reload", "3", "--settle", "0", "-p", "fail=even"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(HasLinesInOrder(
      outcome.out,
      {"round 1 of 4", "init: ok", "command: ok", "exit: ok", "round 2 of 4", "init: FAILED: RoundWatch.Init returned false",
       "round 3 of 4", "init: ok", "command: ok", "exit: ok",
       "round 4 of 4", "init: FAILED: RoundWatch.Init returned false", "rounds: 2 of 4 ok"}));
  EXPECT_EQ(CountLines(outcome.out, "command: ok"), 2);
  EXPECT_EQ(LineAfter(outcome.out, "growth from round 1 to round ").compare(0, 2, "4:"), 0);
  // Said once, although two rounds did not start.
  EXPECT_EQ(outcome.err, "tbhost: the service RoundWatch (" + (dir / "RoundWatch") +
                             ") did not start\n");
}

// --quiet: the summary of the run, and of the steps only the first that
// failed, the others counted; no events.
TEST(TbhostTest, QuietPrintsTheSummaryAndTheFirstFailure) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // standard output, whole, line by line
  };
  const std::string kRefused = "examples.Greeter.Command returned false";
  const Case cases[] = {
      {{"-p", "name=Ada", "--repeat", "4", "--threads", "2"}, 0, {"commands: 4 ok, 0 failed"}},
      // Everything succeeds and there is nothing to sum up: nothing.
      {{"-p", "name=Ada"}, 0, {}},
      {{"--repeat", "3"},
       1,
       {"command 1: FAILED: " + kRefused, "commands: 0 ok, 3 failed",
        "2 more failed steps not shown (--quiet)"}},
      {{"-p", "name=Ada", "--reload", "2", "--settle", "0"},
       0,
       {"rounds: 3 of 3 ok", "service class loaders alive 0 s after round 3: *",
        "growth from round 1 to round 3: *"}},
      {{"--reload", "1", "--settle", "0"},
       1,
       {"command: FAILED: " + kRefused, "rounds: 0 of 2 ok",
        "service class loaders alive 0 s after round 2: *", "growth from round 1 to round 2: *",
        "1 more failed step not shown (--quiet)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"command", kGreeter, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    const std::vector<std::string> lines = Lines(outcome.out);
    ASSERT_EQ(lines.size(), c.out.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& wanted = c.out[i];
      // "*" stands for the figures, which vary.
      if (wanted.back() == '*') {
        EXPECT_EQ(lines[i].compare(0, wanted.size() - 1, wanted, 0, wanted.size() - 1), 0)
            << lines[i];
      } else {
        EXPECT_EQ(lines[i], wanted);
      }
    }
    EXPECT_EQ(outcome.err, "");
    ExpectNoJniWarnings(outcome);
  }
}

// Failures stand out in red on a terminal, unless NO_COLOR is set (to
// anything but ""); nothing else is coloured, and nothing on a pipe.
TEST(TbhostTest, FailuresAreRedOnATerminalOnly) {
  const std::string kRed = "\033[1;31m";
  const std::string kFailedLine =
      "command: " + kRed + "FAILED\033[0m: examples.Greeter.Command returned false";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> no_color;
    bool terminal;       // standard output on a terminal (else a pipe)
    bool err_terminal;   // standard error too
    std::string red;     // what must show in red, "" for no colour at all
  };
  const std::vector<std::string> refused = {"command", kGreeter};
  const std::vector<std::string> greeted = {"command", kGreeter, "-p", "name=Ada"};
  const std::vector<std::string> unknown = {"command", kGreeter, "--frobnicate"};
  const Case cases[] = {
      {"a failure on a terminal", refused, std::nullopt, true, false, kFailedLine},
      {"NO_COLOR empty counts as unset", refused, "", true, false, kFailedLine},
      {"NO_COLOR set", refused, "1", true, false, ""},
      {"a pipe", refused, std::nullopt, false, false, ""},
      {"no failure", greeted, std::nullopt, true, false, ""},
      {"tbhost's own failure", unknown, std::nullopt, true, true,
       kRed + "tbhost: unknown option --frobnicate (see tbhost --help)\033[0m"},
      {"tbhost's own failure, NO_COLOR set", unknown, "yes", true, true, ""},
  };
  for (const Case& c : cases) {
    const EnvChanges env = {{"NO_COLOR", c.no_color}};
    const Outcome outcome = c.terminal ? RunOnTerminal(TbhostArgs(c.args), env, c.err_terminal)
                                       : Tbhost(c.args, "", env);
    SCOPED_TRACE(std::string(c.what) + "\n" + Show(outcome));
    // The run happened, with standard output where the case wants it.
    EXPECT_NE(outcome.out.find(c.args == unknown ? "unknown option" : "exit: ok"),
              std::string::npos);
    if (c.red.empty()) {
      EXPECT_EQ(outcome.out.find("\033["), std::string::npos);
    } else {
      EXPECT_NE(outcome.out.find(c.red), std::string::npos);
    }
    EXPECT_EQ(outcome.err.find("\033["), std::string::npos);
  }
}

// check: what the class has of the contract, without running Init; it
// fails where the init would.
TEST(TbhostTest, CheckReportsTheContractWithoutStartingTheService) {
  const std::string greeter_jar = kExamples + "/greeter.jar";
  struct Case {
    std::string path;
    int status;
    std::string out;  // whole
    std::string err;  // whole
  };
  const Case cases[] = {
      {kGreeter, 0,
       "class examples.Greeter from " + greeter_jar +
           ": loaded; its static initialisers and its constructor ran\n"
           "boolean Init(): found, an instance method\n"
           "boolean Command(): found, an instance method\n"
           "boolean Exit(): found, an instance method\n"
           "boolean Render(tbrend): none; the class is no renderer\n"
           "check: ok (TB_INIT_SERVICE would run Init)\n",
       ""},
      {kPlain + "/MisspeltExit", 1,
       "class MisspeltExit from " + kPlain +
           "/: loaded; its static initialisers and its constructor ran\n"
           "boolean Init(): found, an instance method\n"
           "boolean Command(): found, an instance method\n"
           "boolean Exit(): missing; there is boolean exit(), and names are case-sensitive\n"
           "boolean Render(tbrend): none; the class is no renderer\n"
           "check: FAILED: MisspeltExit has no method boolean Exit(); there is boolean exit(), "
           "and names are case-sensitive\n",
       "tbhost: the check of " + kPlain + "/MisspeltExit failed\n"},
      {"/no/such/dir/Svc", 1,
       "check: FAILED: class Svc not found: the directory /no/such/dir/ does not exist\n",
       "tbhost: the check of /no/such/dir/Svc failed: neither the directory /no/such/dir nor "
       "the archive /no/such/dir.jar exists\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Tbhost({"check", c.path});
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    ExpectNoJniWarnings(outcome);
  }
  // A static initialiser that throws: its exception, cut as any step's.
  const Outcome thrown = Tbhost({"check", kPlain + "/ThrowingStatic"});
  SCOPED_TRACE(Show(thrown));
  EXPECT_EQ(thrown.status, 1);
  EXPECT_TRUE(MentionsInOrder(
      thrown.out, {"check: FAILED: the static initialiser of ThrowingStatic threw "
                   "java.lang.ExceptionInInitializerError\n",
                   "  Caused by: java.lang.IllegalStateException: static fails\n"
                   "    at ThrowingStatic.compute(ThrowingStatic.java:"}));
}

TEST(TbhostTest, BadInputIsAOneLineMessage) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the message after "tbhost: "
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"launch", kGreeter}, "unknown command launch"},
      {{"command"}, "`command` needs a SERVICE_PATH"},
      {{"run", "-p", "a=b"}, "`run` needs a METHOD_SPEC"},
      {{"command", kGreeter, "--frobnicate"}, "unknown option --frobnicate"},
      {{"command", kGreeter, "--name"}, "option --name needs a value"},
      {{"command", kGreeter, "extra"}, "unexpected argument extra"},
      {{"command", kGreeter, "-p", "novalue"}, "bad value for -p: \"novalue\""},
      {{"command", kGreeter, "--repeat", "0"}, "bad value for --repeat"},
      {{"command", kGreeter, "--threads", "many"}, "bad value for --threads"},
      {{"command", kGreeter, "--source", "MOON"}, "bad value for --source"},
      {{"run", kHello, "--in", kSampleCsv}, "option --in is not for `run`"},
      {{"render", kCsvTable, "--repeat", "2"}, "option --repeat is not for `render`"},
      {{"command", kExamples + "/greeter/"}, "bad service path"},
      {{"run", kExamples + "/hello/:main"}, "bad method specification"},
      {{"run", "NoSuchClass"}, "bad method specification \"NoSuchClass\": no location"},
      {{"render", kCsvTable, "--in", dir / "missing.csv"}, "cannot read input"},
      {{"render", kCsvTable, "--in", dir.path()}, "cannot read input"},
      {{"render", kCsvTable, "--in", kSampleCsv, "--out", dir / "no/such/dir/out.html"},
       "cannot write output"},
      {{"render", kCsvTable, "--in", kSampleCsv, "--out", dir.path()}, "cannot write output"},
      {{"command", kGreeter, "--jvm", "/nonexistent"}, "no Java runtime library found: /nonexistent"},
      {{"command", kGreeter, "--java-home", dir.path()}, "no Java runtime library found"},
      {{"command", kGreeter, "--library", dir / "libtbjava.so"}, "libtbjava not found"},
      {{"command", kGreeter, "--library", kSampleCsv}, "cannot load"},
      {{"command", kGreeter, "--install-dir", dir.path()}, "the installation directory"},
      // Heap sizes come through --initial-heap and --max-heap only: the
      // library would drop them from its option text without a word.
      {{"command", kGreeter, "--vm-option", "-Xmx512m"},
       "--vm-option -Xmx512m sets the heap, which the library takes only from its heap "
       "arguments: write --max-heap 512m (see tbhost --help)"},
      {{"command", kGreeter, "--vm-option", "-xms64M"},
       "--vm-option -xms64M sets the heap, which the library takes only from its heap "
       "arguments: write --initial-heap 64M"},
      {{"run", kHello, "--vm-options", "-Xcheck:jni \"-XX:MaxHeapSize=1g\""},
       "--vm-options -XX:MaxHeapSize=1g sets the heap", },
      {{"command", kGreeter, "--max-heap", "64q"},
       "bad value for --max-heap: \"64q\" (expected a size: digits with an optional unit k, m, "
       "g or t)"},
      {{"render", kCsvTable, "--max-in", "2g"},
       "bad value for --max-in: \"2g\" (expected a size of at most 2147483647 bytes"},
      {{"command", kGreeter, "--reload", "-1"}, "bad value for --reload: \"-1\" (expected 0 to"},
      {{"render", kCsvTable, "--reload", "1"}, "option --reload is not for `render`"},
      {{"command", kGreeter, "--settle", "-1"},
       "bad value for --settle: \"-1\" (expected seconds from 0 to 3600, with at most three "
       "decimals)"},
      {{"command", kGreeter, "--settle", "0.0001"}, "bad value for --settle: \"0.0001\""},
      {{"command", kGreeter, "--settle", "3601"}, "bad value for --settle: \"3601\""},
      {{"command", kGreeter, "--settle", "1."}, "bad value for --settle: \"1.\""},
      {{"command", kGreeter, "--settle", ".5"}, "bad value for --settle: \".5\""},
      {{"command", kGreeter, "--settle", "2s"}, "bad value for --settle: \"2s\""},
      {{"run", kHello, "--settle", "1"}, "option --settle is not for `run`"},
      {{"command", kGreeter, "--no-gc=yes"}, "option --no-gc takes no value"},
      {{"render", kCsvTable, "--no-gc"}, "option --no-gc is not for `render`"},
      {{"command", kGreeter, "--keep-attached=yes"}, "option --keep-attached takes no value"},
      {{"--version", "extra"}, "unexpected argument extra"},
      {{"--version", "-p", "a=b"}, "option -p is not for `--version`"},
      {{"command", kGreeter, "--version"}, "--version comes alone, before any option"},
      // Options of the java launcher: what does it here.
      {{"command", kGreeter, "-Dlang=fr"},
       "unknown option -Dlang=fr: a system property is a VM option: write --vm-option "
       "-Dlang=fr (see tbhost --help)"},
      {{"run", kHello, "-Xmx512m"}, "unknown option -Xmx512m: write --max-heap 512m (see"},
      {{"run", kHello, "-Xms64M"}, "unknown option -Xms64M: write --initial-heap 64M (see"},
      {{"run", kHello, "-XX:MaxHeapSize=1g"},
       "unknown option -XX:MaxHeapSize=1g: write --max-heap 1g (see"},
      {{"command", kGreeter, "-Xss2m"},
       "unknown option -Xss2m: a VM option: write --vm-option -Xss2m (see"},
      {{"command", kGreeter, "-XX:+UseSerialGC"},
       "unknown option -XX:+UseSerialGC: a VM option: write --vm-option -XX:+UseSerialGC"},
      {{"command", kGreeter, "-ea"}, "unknown option -ea: a VM option: write --vm-option -ea"},
      {{"command", kGreeter, "-javaagent:agent.jar"},
       "unknown option -javaagent:agent.jar: a VM option: write --vm-option -javaagent:agent.jar"},
      {{"command", kGreeter, "-cp", "lib/a.jar"},
       "unknown option -cp: a service's classes come from its location and the jars beside it "
       "(put the jars it needs there); classes for every service come from the CLASSPATH "
       "environment variable (see tbhost --help)"},
      {{"command", kGreeter, "-classpath", "lib"}, "unknown option -classpath: a service's"},
      {{"run", kHello, "--class-path", "lib"}, "unknown option --class-path: a service's"},
      {{"run", kHello, "--class-path=lib"}, "unknown option --class-path: a service's"},
      // What tbhost does not know at all gets no hint.
      {{"command", kGreeter, "-x"}, "unknown option -x (see tbhost --help)"},
      // check and --quiet go only where they belong.
      {{"check"}, "`check` needs a SERVICE_PATH"},
      {{"check", kGreeter, "-p", "a=b"}, "option -p is not for `check`"},
      {{"check", kGreeter, "--repeat", "2"}, "option --repeat is not for `check`"},
      {{"check", kExamples + "/greeter/"}, "bad service path"},
      {{"render", kCsvTable, "--quiet"}, "option --quiet is not for `render`"},
      {{"run", kHello, "--quiet"}, "option --quiet is not for `run`"},
      {{"command", kGreeter, "--quiet=yes"}, "option --quiet takes no value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), TB_TBHOST);
    const Outcome outcome = RunProgram(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.compare(0, 8 + c.message.size(), "tbhost: " + c.message), 0);
    EXPECT_EQ(Lines(outcome.err).size(), 1u);
  }
}

TEST(TbhostTest, VmThatCannotStartIsAnEnvironmentError) {
  const struct {
    std::vector<std::string> args;
    std::string reason;  // the library's, after "tbhost: the Java VM did not start: "
    std::string out;     // what the VM said, among the library's messages
  } cases[] = {
      // An option outside the safe list is tried in a child first.
      {{"--vm-option", "-Xno-such-option"},
       "JNI_CreateJavaVM failed (-1: unknown error) when its options were tried in a child "
       "process: Unrecognized option: -Xno-such-option",
       "Unrecognized option: -Xno-such-option\n"},
      // The heap options reach the library as its heap arguments.
      {{"--max-heap", "1k"},
       "the heap setting \"-Xmx1k\" is below the 8 MiB that the Java VM needs", ""},
      {{"--initial-heap", "1g", "--max-heap", "64m"},
       "the initial heap \"-Xms1g\" is larger than the maximum \"-Xmx64m\"", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"command", kGreeter};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_TRUE(MentionsInOrder(outcome.err,
                                {"tbhost: the Java VM did not start: " + c.reason + "\n"}));
  }
}

TEST(TbhostTest, VmOptionsAreCountedNotCut) {
  // The test runs add two options of their own (kTestVmOptions).
  const auto properties = [](int count) {
    std::vector<std::string> args;
    for (int i = 1; i <= count; ++i) {
      args.insert(args.end(), {"--vm-option", "-Dtb.option" + std::to_string(i) + "=set"});
    }
    return args;
  };
  const auto option_text = [](int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "-Dtb.text" + std::to_string(i) + "=set ";
    return text;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // the start of stdout or, with status 2, of stderr
  };
  const Case cases[] = {
      // 100 in all: the last of them reached the VM.
      {properties(98), 0, "init: ok\nerror: set (code 0)\n"},
      {properties(99), 2,
       "tbhost: 101 VM options given (--vm-option, --vm-options); the library takes 100 at most "
       "(see tbhost --help)\n"},
      {[&] {
         std::vector<std::string> args = properties(98);
         args.push_back("--keep-attached");
         return args;
       }(),
       2, "tbhost: 101 VM options given (--vm-option, --vm-options, --keep-attached)"},
      {{"--vm-options", option_text(99)}, 2, "tbhost: 101 VM options given"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"command", kPlain + "/SystemProperty", "-p",
                                     "name=tb.option98"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    const std::string& shown = c.status == 0 ? outcome.out : outcome.err;
    EXPECT_EQ(shown.compare(0, c.output.size(), c.output), 0);
    if (c.status != 0) {
      EXPECT_EQ(outcome.out, "");
    }
  }
}

TEST(TbhostTest, InputOverTheLimitIsRefusedBeforeItIsRead) {
  ScratchDir dir;
  // One byte more than the default limit of 1 GiB, in a sparse file.
  const std::string huge = dir / "huge.csv";
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 30) + 1), 0);
  close(fd);
  const std::string small = dir / "small.csv";
  WriteFile(small, "a,b\n1,2\n");  // 8 bytes
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"--in", huge}, 2,
       "tbhost: input " + huge + " is larger than the limit of 1g (--max-in): it has 1073741825 "
       "bytes\n"},
      {{"--in", small, "--max-in", "7"}, 2,
       "tbhost: input " + small + " is larger than the limit of 7 bytes (--max-in): it has 8 "
       "bytes\n"},
      {{"--in", small, "--max-in", "8"}, 0, "init: ok\nrender: ok ("},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", kCsvTable, "--out", dir / "out.html"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome outcome = Tbhost(args);
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err.compare(0, c.err.size(), c.err), 0);
    EXPECT_EQ(outcome.out, "");
  }
  // A stream is refused as soon as it passes the limit: its end never comes.
  Child child(TbhostArgs({"render", kCsvTable, "--in", "-", "--max-in", "1k"}));
  child.Send(std::string(2048, 'x'));
  const Outcome outcome = child.Finish(/*close_input=*/false);
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "tbhost: input - is larger than the limit of 1k (--max-in)\n");
}

TEST(TbhostTest, JavaHomeComesFromTheEnvironment) {
  // JAVA_HOME first; without it the JDK of javac on the PATH.
  const Outcome from_home = Tbhost({"run", kHello}, "", {{"JAVA_HOME", std::string(TB_JAVA_HOME)}});
  EXPECT_EQ(from_home.status, 0) << Show(from_home);
  const Outcome from_path = Tbhost({"run", kHello}, "",
                                   {{"JAVA_HOME", std::nullopt},
                                    {"PATH", std::string(TB_JAVA_HOME) + "/bin"}});
  EXPECT_EQ(from_path.status, 0) << Show(from_path);
  const Outcome bad_home = Tbhost({"run", kHello}, "", {{"JAVA_HOME", std::string("/nonexistent")}});
  EXPECT_EQ(bad_home.status, 2);
  EXPECT_NE(bad_home.err.find("/nonexistent/lib/server/libjvm.so"), std::string::npos)
      << bad_home.err;
  EXPECT_NE(bad_home.err.find("JAVA_HOME"), std::string::npos) << bad_home.err;
}

TEST(TbhostTest, FindsAnInstallationBesideItsOwnDirectory) {
  // PREFIX/bin/tbhost with PREFIX/Bin/tolbry.jar and PREFIX/lib/libtbjava.so.
  ScratchDir prefix;
  tbtest::MakeDir(prefix / "bin");
  tbtest::MakeDir(prefix / "Bin");
  tbtest::MakeDir(prefix / "lib");
  WriteFile(prefix / "bin/tbhost", ReadFile(TB_TBHOST));
  chmod((prefix / "bin/tbhost").c_str(), 0755);
  WriteFile(prefix / "Bin/tolbry.jar", ReadFile(TB_TOLBRY_JAR));
  ASSERT_EQ(symlink(TB_LIBRARY_FILE, (prefix / "lib/libtbjava.so").c_str()), 0);

  const Outcome outcome =
      RunProgram({prefix / "bin/tbhost", "run", kHello, "-p", "name=Lin", "--vm-option",
                  "-Xcheck:jni", "--vm-option", "-XX:+DisableAttachMechanism"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(HasLinesInOrder(outcome.out,
                              {"  -> Hello, Lin, from examples.Hello", "run: ok (returned 0)"}));
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, HelpDocumentsTheExitStatuses) {
  for (const char* flag : {"--help", "-h"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{TB_TBHOST, flag},
          std::vector<std::string>{TB_TBHOST, "render", kCsvTable, flag}}) {
      const Outcome outcome = RunProgram(args);
      SCOPED_TRACE(Show(outcome));
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(HasLinesInOrder(outcome.out, {"Usage:", "Exit status:", "  0  every step succeeded"}));
    }
  }
}

// The options of --help by section ("Options of command", with backquotes
// left out), each section's options as their names ("-p", "--repeat").
using OptionSections = std::map<std::string, std::set<std::string>>;

// The option names in `synopsis` ("-h, --help", "--in FILE|-").
std::set<std::string> OptionNames(const std::string& synopsis) {
  std::set<std::string> names;
  std::istringstream words(synopsis);
  for (std::string word; words >> word;) {
    while (!word.empty() && word.back() == ',') word.pop_back();
    if (word.size() > 1 && word[0] == '-' &&
        word.find_first_not_of("-abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos &&
        word.find_first_not_of('-') != std::string::npos) {
      names.insert(word);
    }
  }
  return names;
}

// A section heading of --help ("Options of `command`:") as the manual page
// writes it ("Options of command").
std::string SectionTitle(std::string heading) {
  if (!heading.empty() && heading.back() == ':') heading.pop_back();
  heading.erase(std::remove(heading.begin(), heading.end(), '`'), heading.end());
  return heading;
}

OptionSections HelpOptions(const std::string& help) {
  OptionSections sections;
  std::string section;
  for (const std::string& line : Lines(help)) {
    if (!line.empty() && line[0] != ' ') {
      section = line.find("ptions") != std::string::npos ? SectionTitle(line) : "";
    } else if (!section.empty() && line.compare(0, 3, "  -") == 0) {
      // The synopsis runs to the column of the description.
      sections[section].merge(OptionNames(line.substr(0, line.find("  ", 2))));
    }
  }
  return sections;
}

// The manual page's text of a line with its escapes and font changes
// taken out, and the macro at its start.
std::string RoffText(const std::string& line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      if (line[i + 1] == 'f' && i + 2 < line.size()) {
        i += 2;  // \fB, \fR, \fI, \fP
      } else {
        text += line[++i] == 'e' ? '\\' : line[i];  // \- and \e
      }
    } else if (line[i] != '"') {
      text += line[i];
    }
  }
  if (!text.empty() && text[0] == '.') {
    const size_t space = text.find(' ');
    text.erase(0, space == std::string::npos ? text.size() : space + 1);
  }
  return text;
}

// The options that the manual page's sections tag (the line after .TP).
OptionSections ManPageOptions(const std::string& page) {
  OptionSections sections;
  std::string section;
  bool in_options = false, tag_next = false;
  for (const std::string& line : Lines(page)) {
    if (line.compare(0, 4, ".SH ") == 0) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (line.compare(0, 4, ".SS ") == 0) {
      section = RoffText(line);
    } else if (line == ".TP") {
      tag_next = true;
    } else if (tag_next) {
      sections[section].merge(OptionNames(RoffText(line)));
      tag_next = false;
    }
  }
  return sections;
}

// What the completion offers for the words `words` (the last one being
// completed), run in `cwd`.
std::vector<std::string> Completions(const std::vector<std::string>& words,
                                     const std::string& cwd = "") {
  std::string script =
      "source '" TB_TEST_SOURCE_DIR "/../host/tbhost.bash-completion'; COMP_WORDS=(";
  for (const std::string& word : words) script += " '" + word + "'";
  script += " ); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _tbhost; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const Outcome outcome = RunProgram({"/bin/bash", "--norc", "-c", script}, "", {}, cwd);
  EXPECT_EQ(outcome.status, 0) << Show(outcome);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> offered = Lines(outcome.out);
  offered.erase(std::remove(offered.begin(), offered.end(), ""), offered.end());
  std::sort(offered.begin(), offered.end());
  return offered;
}

// The manual page and the completion know the commands and options that
// --help lists, each option in its section and mode.
TEST(TbhostTest, ManPageAndCompletionMatchTheHelp) {
  const Outcome help = RunProgram({TB_TBHOST, "--help"});
  ASSERT_EQ(help.status, 0);
  const OptionSections from_help = HelpOptions(help.out);
  ASSERT_EQ(from_help.size(), 5u) << help.out;
  const std::string page = ReadFile(TB_TEST_SOURCE_DIR "/../host/tbhost.1");
  EXPECT_EQ(ManPageOptions(page), from_help);
  // The commands of the synopsis.
  std::set<std::string> help_commands, page_commands;
  for (const std::string& line : Lines(help.out)) {
    if (line.compare(0, 9, "  tbhost ") == 0) {
      help_commands.insert(line.substr(9, line.find(' ', 9) - 9));
    }
  }
  for (const std::string& line : Lines(page)) {
    if (line.compare(0, 10, ".B tbhost ") == 0) page_commands.insert(RoffText(line).substr(7));
  }
  EXPECT_EQ(page_commands, help_commands);
  EXPECT_EQ(help_commands.size(), 7u);

  // Each mode's options, as --help gives them (-h left out).
  const std::set<std::string>& location = from_help.at("Location options (also for --version)");
  const std::set<std::string>& all =
      from_help.at("Options of all commands (-p and --name not for check)");
  const auto join = [](std::vector<std::set<std::string>> parts, std::set<std::string> without) {
    std::vector<std::string> names;
    for (const auto& part : parts) {
      for (const std::string& name : part) {
        if (!without.count(name) && name != "-h") names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const struct {
    std::string mode;
    std::vector<std::string> options;
  } modes[] = {
      {"command", join({location, all, from_help.at("Options of command")}, {})},
      {"render", join({location, all, from_help.at("Options of render")}, {})},
      {"run", join({location, all}, {})},
      {"check", join({location, all}, {"-p", "--name"})},
      {"serve",
       join({location, all,
             from_help.at("Options of serve (and --threads, -p, the location, VM and exception "
                          "options)")},
            {"--name"})},
      {"--version", join({location, {"--help"}}, {})},
  };
  for (const auto& m : modes) {
    EXPECT_EQ(Completions({"tbhost", m.mode, "x", "-"}), m.options) << m.mode;
  }
  EXPECT_EQ(Completions({"tbhost", ""}),
            std::vector<std::string>(help_commands.begin(), help_commands.end()));

  // What it offers as values and as service paths.
  ScratchDir dir;
  WriteFile(dir / "greeter.jar", "");
  WriteFile(dir / "Main.class", "");
  WriteFile(dir / "notes.txt", "");
  ASSERT_EQ(mkdir((dir / "classes").c_str(), 0755), 0);
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  } cases[] = {
      {{"tbhost", "ch"}, {"check"}},
      {{"tbhost", "command", "x", "--re"}, {"--reload", "--repeat"}},
      {{"tbhost", "render", "x", "--q"}, {}},
      {{"tbhost", "command", "x", "--source", "SE"}, {"SERVER", "SERVICE"}},
      {{"tbhost", "command", "x", "-p", ""}, {}},
      {{"tbhost", "run", ""}, {"Main", "classes/", "greeter/"}},
      {{"tbhost", "check", "g"}, {"greeter/"}},
      {{"tbhost", "render", "x", "--in", "n"}, {"notes.txt"}},
      {{"tbhost", "command", "x", "--java-home", ""}, {"classes"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    EXPECT_EQ(Completions(c.words, dir.path()), c.offered) << line;
  }

  // The page itself has no mistakes of its macros (where groff is there).
  const Outcome checked = RunProgram({"/bin/sh", "-c",
                                      "command -v groff >/dev/null || exit 77; groff -man -Tutf8 "
                                      "-ww -z '" TB_TEST_SOURCE_DIR "/../host/tbhost.1'"});
  if (checked.status != 77) {
    EXPECT_EQ(checked.status, 0) << Show(checked);
    EXPECT_EQ(checked.err, "");
  }
}

// The example host says why each step failed (TbGetLastError), and its
// message handler takes the library's messages to standard error.
TEST(MinimalHostTest, SaysWhyAStepFailedAndTakesTheMessages) {
  ScratchDir home;  // a Java home without a runtime, but with its VM
  ASSERT_EQ(system(("mkdir -p '" + (home / "lib/server") + "'").c_str()), 0);
  ASSERT_EQ(symlink(TB_JVM_LIBRARY, (home / "lib/server/libjvm.so").c_str()), 0);
  const std::string host = kExamples + "/minimal_host";
  struct Case {
    std::string jvm, path;
    int status;
    std::vector<std::string> err;  // parts of standard error, in order
  };
  const Case cases[] = {
      {TB_JVM_LIBRARY, kGreeter, 0, {}},
      {TB_JVM_LIBRARY, kExamples + "/greeter/examples.Nope", 1,
       {"TB_INIT_SERVICE failed: class examples.Nope not found in " + kExamples + "/greeter.jar"}},
      {"/no/such/lib/server/libjvm.so", kGreeter, 1,
       {"the Java VM did not start: cannot open the Java runtime /no/such/lib/server/libjvm.so"}},
      {home / "lib/server/libjvm.so", kGreeter, 1,
       {"*****\n*****\n*****\n*****\n*****\nThe Java home " + home.path() +
            " holds no usable Java runtime",
        "TB_INIT_SERVICE failed: class examples.Greeter cannot be loaded"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunProgram({host, TB_BUILD_DIR, c.jvm, c.path, "Ada"});
    SCOPED_TRACE(Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    if (c.err.empty()) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(HasLinesInOrder(outcome.out, {"all three commands succeeded"}));
    } else {
      EXPECT_TRUE(MentionsInOrder(outcome.err, c.err));
    }
    // The library's messages do not go to standard output.
    EXPECT_EQ(outcome.out.find("*****"), std::string::npos);
  }
}

TEST(TbhostTest, UsesTheLibraryOnlyThroughDlopen) {
  FILE* pipe = popen(("nm -u '" + std::string(TB_TBHOST) + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string symbols;
  char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) symbols.append(chunk, got);
  const int status = pclose(pipe);
  if (status != 0 || symbols.empty()) GTEST_SKIP() << "nm is not available";
  for (const char* name : {"TbInitJava", "TbFreeJava", "TbsCommand", "TbRunMethod", "TbDetachThread",
                           "TbsRender", "TbServiceCommand", "TbServiceInterface", "TbRendererInt"}) {
    EXPECT_EQ(symbols.find(name), std::string::npos) << name << " is undefined in tbhost";
  }
  EXPECT_NE(symbols.find("dlopen"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Class data archives.

// A service whose command uses a class of the VM's class path: with the
// directory of that class on CLASSPATH, the VM cannot write a class data
// archive over its class path (a directory that holds files stands before
// an entry that classes came from).
const char kSharedHelper[] = R"(
package shared;

public class Helper {
  public static boolean ready() { return true; }
}
)";
const char kUsesHelper[] = R"(
public class UsesHelper {
  public boolean Init() { return true; }
  public boolean Command() { return shared.Helper.ready(); }
  public boolean Exit() { return true; }
}
)";

// A run in which the VM ends the process from inside TbFreeJava, after every
// step, because it cannot write its archive: the run's own status stands.
TEST(TbhostArchiveTest, AnArchiveTheVmCannotWriteLeavesTheRunsStatus) {
  ScratchDir dir;
  tbtest::MakeDir(dir / "classpath");
  tbtest::MakeDir(dir / "service");
  ASSERT_TRUE(CompileJava(dir / "classpath", "shared.Helper", kSharedHelper));
  WriteFile(dir / "service/UsesHelper.java", kUsesHelper);
  const Outcome compiled = RunProgram({TB_JAVAC, "--release", "17", "-cp", dir / "classpath", "-d",
                                       dir / "service", dir / "service/UsesHelper.java"});
  ASSERT_EQ(compiled.status, 0) << Show(compiled);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    EnvChanges env;
    int status;
    std::string vm_says;  // on either stream
  };
  const Case cases[] = {
      {"a directory that holds files on the class path",
       {"command", dir / "service/UsesHelper", "--vm-option",
        "-XX:ArchiveClassesAtExit=" + dir / "a.jsa"},
       {{"CLASSPATH", dir / "classpath"}},
       0,
       "Cannot have non-empty directory in paths"},
      {"a file that cannot be made",
       {"command", kGreeter, "-p", "name=Ada", "--vm-option",
        "-XX:ArchiveClassesAtExit=" + dir / "missing/a.jsa"},
       {},
       0,
       "Unable to create shared archive file"},
      {"a failed step",
       {"command", kGreeter, "--vm-option", "-XX:ArchiveClassesAtExit=" + dir / "missing/a.jsa"},
       {},
       1,
       "Unable to create shared archive file"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Tbhost(c.args, "", c.env);
    SCOPED_TRACE(std::string(c.what) + "\n" + Show(outcome));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(HasLinesInOrder(outcome.out, {"init: ok", "exit: ok"}));
    EXPECT_NE((outcome.out + outcome.err).find(c.vm_says), std::string::npos);
    EXPECT_TRUE(MentionsInOrder(
        outcome.err, {"tbhost: the Java VM aborted the process while it was being stopped, after "
                      "the run; the run's exit status " + std::to_string(c.status) + " stands\n"}));
  }
  // --cds asks for no archive that the VM cannot write: the run goes on
  // without one.
  const Outcome cds = Tbhost({"command", dir / "service/UsesHelper", "--cds", dir / "b.jsa"}, "",
                             {{"CLASSPATH", dir / "classpath"}});
  SCOPED_TRACE(Show(cds));
  EXPECT_EQ(cds.status, 0);
  EXPECT_EQ(cds.out, "init: ok\ncommand: ok\nexit: ok\n");
  EXPECT_EQ(cds.err, "tbhost: no class data archive: " + dir / "b.jsa" +
                         ": it does not exist yet; the Java VM makes none over a class path with "
                         "a directory that holds files (" + dir / "classpath" + ")\n");
  EXPECT_FALSE(PathExists(dir / "b.jsa"));
}

// The classes of a run's log of -Xlog:class+load, each with where it came
// from: "shared objects file (top)" for the class data archive of the run.
std::vector<std::pair<std::string, std::string>> LoadedClasses(const std::string& log) {
  std::vector<std::pair<std::string, std::string>> classes;
  const std::string tag = "[class,load] ";
  const std::string source = " source: ";
  for (const std::string& line : Lines(log)) {
    const size_t at = line.find(tag);
    const size_t from = line.find(source);
    if (at == std::string::npos || from == std::string::npos) continue;
    classes.emplace_back(line.substr(at + tag.size(), from - at - tag.size()),
                         line.substr(from + source.size()));
  }
  return classes;
}

constexpr char kFromArchive[] = "shared objects file (top)";

// The first run with --cds writes the archive, the second maps it: the
// classes that came from tolbry.jar and from the service's jar in the first
// come from the archive in the second.
TEST(TbhostArchiveTest, CdsWritesTheArchiveThenMapsIt) {
  ScratchDir dir;
  const std::string archive = dir / "tbhost.jsa";
  std::vector<std::pair<std::string, std::string>> runs[2];
  std::string outputs[2];
  for (int run = 0; run < 2; ++run) {
    const std::string log = dir / ("load" + std::to_string(run) + ".log");
    const Outcome outcome = Tbhost({"command", kGreeter, "-p", "name=Ada", "--cds", archive,
                                    "--verbose", "--vm-option",
                                    "-Xlog:class+load=info:file=" + log});
    SCOPED_TRACE(Show(outcome));
    ASSERT_EQ(outcome.status, 0);
    EXPECT_TRUE(HasLinesInOrder(outcome.out, {"init: ok", "command: ok", "exit: ok"}));
    EXPECT_TRUE(HasLinesInOrder(
        outcome.err, {run == 0 ? "tbhost: class data archive " + archive +
                                     ": written at the end (it does not exist yet)"
                               : "tbhost: class data archive " + archive + ": mapped"}));
    EXPECT_TRUE(PathExists(archive));
    runs[run] = LoadedClasses(ReadFile(log));
    outputs[run] = outcome.out;
    ExpectNoJniWarnings(outcome);
  }
  // The VM's own lines aside (the classes it cannot archive), the runs say
  // the same.
  EXPECT_EQ(outputs[1], "init: ok\nhost command: TB_CMD=|COMMAND:ECHO| TEXT=|Hello, Ada!|\n"
                        "  -> Hello, Ada!\nheader: X-Greeting: Hello, Ada!\ncommand: ok\n"
                        "host command: ECHO Greeter stops after 1 greeting(s)\n"
                        "  -> Greeter stops after 1 greeting(s)\nexit: ok\n");
  std::vector<std::string> from_jars;
  for (const auto& loaded : runs[0]) {
    EXPECT_NE(loaded.second, kFromArchive) << loaded.first;
    if (loaded.second.find("tolbry.jar") != std::string::npos ||
        loaded.second.find("greeter.jar") != std::string::npos) {
      from_jars.push_back(loaded.first);
    }
  }
  EXPECT_NE(std::find(from_jars.begin(), from_jars.end(), "com.ardenwick.tolbry.tbcmd"),
            from_jars.end());
  EXPECT_NE(std::find(from_jars.begin(), from_jars.end(), "examples.Greeter"), from_jars.end());
  size_t from_archive = 0;
  for (const std::string& name : from_jars) {
    bool mapped = false;
    for (const auto& loaded : runs[1]) mapped |= loaded.first == name && loaded.second == kFromArchive;
    EXPECT_TRUE(mapped) << name << " is not from the archive in the second run";
    if (mapped) ++from_archive;
  }
  EXPECT_EQ(from_archive, from_jars.size());
}

// An archive that cannot serve is written again, and the run goes on
// without it: a VM would die mapping one that is cut short.
TEST(TbhostArchiveTest, ABrokenOrStaleArchiveIsWrittenAgain) {
  ScratchDir dir;
  // The service's jar, whose time the stale case moves.
  ASSERT_EQ(system(("cp '" + kExamples + "/greeter.jar' '" + dir.path() + "/'").c_str()), 0);
  const std::string service = dir / "greeter/examples.Greeter";
  const std::string archive = dir / "tbhost.jsa";
  const auto run = [&] {
    return Tbhost({"command", service, "-p", "name=Ada", "--cds", archive, "--verbose"});
  };
  {
    const Outcome first = run();
    ASSERT_EQ(first.status, 0) << Show(first);
  }
  const std::string whole = ReadFile(archive);
  ASSERT_GT(whole.size(), 4096u);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string why;
  };
  const Case cases[] = {
      {"no archive", [&] { WriteFile(archive, std::string(8192, 'x')); },
       "it is no dynamic class data archive"},
      {"empty", [&] { WriteFile(archive, ""); }, "it is no dynamic class data archive"},
      {"cut short", [&] { WriteFile(archive, whole.substr(0, whole.size() / 2)); },
       "it is cut short: " + std::to_string(whole.size() / 2) + " bytes"},
      {"stale",
       [&] {
         WriteFile(archive, whole);
         // Made just before the service's jar was copied, and so after the
         // build's jars, however fresh the build is.
         struct stat jar;
         ASSERT_EQ(stat((dir / "greeter.jar").c_str(), &jar), 0);
         timespec earlier = jar.st_mtim;
         if (earlier.tv_nsec > 0) {
           --earlier.tv_nsec;
         } else {
           --earlier.tv_sec;
           earlier.tv_nsec = 999999999;
         }
         const timespec times[2] = {earlier, earlier};
         ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
       },
       dir / "greeter.jar changed after it was made"},
  };
  for (const Case& c : cases) {
    chmod(archive.c_str(), 0644);
    c.spoil();
    const Outcome spoiled = run();
    SCOPED_TRACE(std::string(c.what) + "\n" + Show(spoiled));
    EXPECT_EQ(spoiled.status, 0);
    EXPECT_TRUE(HasLinesInOrder(spoiled.out, {"init: ok", "command: ok", "exit: ok"}));
    EXPECT_TRUE(MentionsInOrder(spoiled.err, {"tbhost: class data archive " + archive +
                                              ": written at the end (" + c.why}));
    // Nothing of the VM's about an archive it could not use.
    EXPECT_EQ((spoiled.out + spoiled.err).find("Unable to use shared archive"), std::string::npos);
    const Outcome again = run();
    EXPECT_EQ(again.status, 0) << Show(again);
    EXPECT_TRUE(HasLinesInOrder(again.err, {"tbhost: class data archive " + archive + ": mapped"}))
        << Show(again);
  }
  // The VM wrote each under a name of its own first.
  for (const std::string& name : tbtest::Snapshot(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// --cds makes the archive's settings itself.
TEST(TbhostArchiveTest, CdsRefusesArchiveSettingsOfItsOwn) {
  for (const char* setting : {"-XX:SharedArchiveFile=x.jsa", "-XX:ArchiveClassesAtExit=x.jsa"}) {
    const Outcome outcome =
        RunProgram({TB_TBHOST, "command", kGreeter, "--cds", "a.jsa", "--vm-option", setting});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tbhost: --vm-option " + std::string(setting) +
                               " names a class data archive, which --cds chooses itself (see "
                               "tbhost --help)\n");
  }
}

}  // namespace
