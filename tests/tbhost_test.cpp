// tbhost as a user runs it: a child process with its own Java VM, its
// standard output, standard error and exit status checked.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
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

// Runs `args` (args[0] is the program's path) with `input` on its standard
// input, and collects its two output streams apart.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& input = "",
                   const EnvChanges& env_changes = {}) {
  Outcome outcome;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = ChildEnvironment(env_changes);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(&text[0]);
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return outcome;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return outcome;
  }
  size_t written = 0;
  int to_child = in_pipe[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  } else {
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  struct pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t put = write(fds[2].fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return outcome;
}

// tbhost with `args`, its VM checking every JNI call. Nothing attaches to
// the VM from outside, so its attach listener is left out.
Outcome Tbhost(std::vector<std::string> args, const std::string& input = "",
               const EnvChanges& env_changes = {}) {
  args.insert(args.begin(), TB_TBHOST);
  args.insert(args.end(), {"--vm-option", "-Xcheck:jni", "--vm-option", "-XX:+DisableAttachMechanism"});
  return RunProgram(args, input, env_changes);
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
        "command: FAILED", "host command: ECHO Greeter stops after 0 greeting(s)", "exit: ok"}},
      {{"name=  "},
       1,
       {"error: The parameter name is missing or empty (code 1, Greeter.Command)",
        "command: FAILED", "exit: ok"}},
      {{"name=Ada", "lang=xx"},
       1,
       {"error: Unknown language xx (en, fr, de or es) (code 2, xx)", "command: FAILED",
        "exit: ok"}},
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
    EXPECT_EQ(CountLines(outcome.out, c.repeated), 3);
    EXPECT_EQ(CountLines(outcome.out, kNotFound), c.status == 0 ? 0 : 3);
    ExpectNoJniWarnings(outcome);
  }
}

TEST(TbhostTest, RepeatedCommandsOnThreadsKeepTheirLinesTogether) {
  const Outcome outcome = Tbhost({"command", kGreeter, "-p", "name=Bo", "--repeat", "7",
                                  "--threads", "3", "--command", "GREET", "--source", "browser"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 0);
  const std::vector<std::string> lines = Lines(outcome.out);
  std::vector<bool> seen(7, false);
  for (size_t i = 0; i < lines.size(); ++i) {
    int number = 0, thread = 0;
    if (sscanf(lines[i].c_str(), "command %d (thread %d): ok", &number, &thread) != 2) continue;
    ASSERT_TRUE(number >= 1 && number <= 7) << lines[i];
    EXPECT_FALSE(seen[number - 1]) << "twice: " << lines[i];
    seen[number - 1] = true;
    // Commands k, k + 3, ... go to thread k (counted from 1).
    EXPECT_EQ(thread, (number - 1) % 3 + 1) << lines[i];
    // The command's own lines come right before its result.
    ASSERT_GE(i, 3u);
    EXPECT_EQ(lines[i - 3], "host command: TB_CMD=|COMMAND:ECHO| TEXT=|Hello, Bo!|");
    EXPECT_EQ(lines[i - 2], "  -> Hello, Bo!");
    EXPECT_EQ(lines[i - 1], "header: X-Greeting: Hello, Bo!");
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
  EXPECT_EQ(CountLines(outcome.out,
                       "error: The parameter name is missing or empty (code 1, Greeter.Command)"),
            3);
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
      {kCsvTable, dir / "empty.csv", "render: FAILED: The input is empty: expected CSV text"},
      {kCsvTable, dir / "bad.csv",
       "render: FAILED: The input is not valid CSV: the quoted field that begins on line 1 is not "
       "closed"},
      {kGreeter, kSampleCsv, "render: FAILED: This is not a renderer service"},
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
        "  -> Hello, Ada, from examples.Hello", "run: ok"}},
      {{"run", kHello + ":main", "--name", "greeting"},
       0,
       {"  -> Hello, world, from greeting", "run: ok"}},
      {{"run", kHello + ":absent"}, 1, {"run: FAILED"}},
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

TEST(TbhostTest, ServiceThatDoesNotLoadFailsInit) {
  const Outcome outcome = Tbhost({"command", kExamples + "/greeter/examples.Absent"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "init: FAILED\n");  // nothing is sent to a service that did not start
  EXPECT_NE(outcome.err.find("tbhost: the service examples.Absent"), std::string::npos);
  EXPECT_EQ(Lines(outcome.err).size(), 1u);
  ExpectNoJniWarnings(outcome);
}

TEST(TbhostTest, TraceExceptionsShowsWhyAServiceFailed) {
  const Outcome outcome =
      Tbhost({"command", kExamples + "/greeter/examples.Absent", "--trace-exceptions"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("java/lang/ClassNotFoundException"), std::string::npos);
  EXPECT_NE(outcome.err.find("examples.Absent"), std::string::npos);
  EXPECT_EQ(outcome.out, "init: FAILED\n");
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
  const Outcome outcome = Tbhost({"command", kGreeter, "--vm-option", "-Xno-such-option"});
  SCOPED_TRACE(Show(outcome));
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("tbhost: the Java VM did not start"), std::string::npos);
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
  EXPECT_TRUE(HasLinesInOrder(outcome.out, {"  -> Hello, Lin, from examples.Hello", "run: ok"}));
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

}  // namespace
