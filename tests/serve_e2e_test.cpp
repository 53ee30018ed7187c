// `tbhost serve` as its users meet it: a child process serving a folder of
// services on a free local port, talked to with curl, wrk and headless
// Chromium. Loopback only; every client is bounded in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace {

using tbtest::PathExists;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

// These three paths are built in order when the program starts. kEchoJar adds to kServices, so it
// has to stay below it: within one source file, globals are initialised from top to bottom.
const std::string kServices = TB_SERVICES_DIR;
const std::string kEchoJar = kServices + "/serve/tbserve.Echo.jar";
const std::string kHelloPageJar = std::string(TB_EXAMPLES_DIR) + "/hellopage.jar";

// Runs `command` in a shell; its standard output, and its exit status in
// *status when given.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // When the pipe can't be opened, the result is empty and *status keeps what the caller put
  // there. That is why the callers below that pass a status set it to -1 first: a command that
  // never ran then can't pass for one that ended with 0.
  if (pipe == nullptr) return output;
  char buffer[4096];
  // Appends by the count that fread returns, so output with zero bytes in it is kept whole. A
  // count of 0 ends the loop, at the end of the output or on a read error.
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
  // pclose waits for the shell, so the pipe must be read to its end first; a command still writing
  // to a closed pipe would be killed by SIGPIPE. A shell that was killed by a signal is reported
  // as -1, which no exit status equals.
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// Makes `text` one word for the shell. Inside single quotes only the quote itself is special, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `command -v` prints something only for a program the shell can find, so empty output means it is
// not there. `program` goes in unquoted and has to be a plain name.
bool Installed(const std::string& program) {
  return !Shell("command -v " + program + " 2>/dev/null").empty();
}

// One answer as curl saw it.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

// Copies a built jar into a served folder under the name it serves by.
void Deploy(const std::string& jar, const std::string& dir, const std::string& entry) {
  // Writes straight to the final name, so a running server could read a jar that is half there.
  // The tests call this only before Start(); to change an entry under a running server they use
  // Install().
  WriteFile(dir + "/" + entry, ReadFile(jar));
}

// A `tbhost serve` of its own folder of services, on a free port of
// 127.0.0.1, stopped (SIGTERM) when it goes.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {}
  // Also fails the test when the checking VM reported a JNI misuse.
  ~Server() {
    // Stops the child before reading its log, so that what it writes while it shuts down is
    // searched too. After an earlier Stop() or Wait() that saw the child end, this does nothing
    // more.
    Stop();
    const std::string text = log();
    for (const char* failure :
         {"WARNING in native method", "FATAL ERROR in native method", "WARNING: JNI local refs"}) {
      EXPECT_EQ(text.find(failure), std::string::npos) << text;
    }
  }

  const std::string& dir() const { return dir_; }
  // Holds the real port only after Start() has returned true; until then port_ is 0. `path` has to
  // begin with a slash, since nothing is put between it and the port.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Reads the file afresh each time, so a caller that polls sees new lines. It also returns the
  // old ones: a text to wait for must not have been logged earlier in the same run.
  std::string log() const { return ReadFile(err_path_); }

  // Starts it; true once it serves.
  bool Start() {
    const std::string tbhost = TB_TBHOST;
    // Port 0 lets the system pick a free port, so servers of tests that run side by side don't
    // collide; the loop below learns the number from the log. -Xcheck:jni makes the VM print the
    // warnings that the destructor searches for. The extra options of the constructor come after
    // these.
    std::vector<std::string> args = {tbhost,        "serve",      dir_,       "--port", "0",
                                     "--max-heap",  "256m",       "--vm-option", "-Xcheck:jni"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = fork();
    if (pid_ == 0) {
      // Runs in the child only. Its output goes to files rather than to pipes, so the server can't
      // block on a pipe that nobody reads, and log() can look at the text while it runs.
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      // execv wants writable char pointers and a null pointer at the end. The pointers refer to
      // the strings in `args`, so that vector must not change after this.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      // execv returns only when it failed. _exit then ends the child without running the exit
      // handlers or flushing the stdio buffers it copied from the test process; the parent sees
      // the end through waitpid and Start() returns false.
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const std::string text = log();
      const size_t at = text.find("on http://127.0.0.1:");
      if (at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + strlen("on http://127.0.0.1:"));
        return port_ > 0;
      }
      int status;
      // With WNOHANG the call returns 0 while the child lives and its pid once it has ended. The
      // pid is forgotten at once, because the system may give the number to another process, which
      // Stop() must not signal. If the time runs out instead, pid_ stays set and the destructor
      // still stops the child.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends SIGTERM and waits (60 s at most); the exit status, or -1.
  int Stop() {
    // Makes repeated calls harmless: with no child left, the status that Wait() stored is returned
    // again, or -1 when it never stored one.
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    return Wait();
  }
  // Sends the signal and returns at once, so that a test can act between the signal and the end of
  // the server. Call it only while the child runs, and call Wait() or Stop() afterwards.
  void Signal(int signal) { kill(pid_, signal); }
  int Wait() {
    // 6000 rounds of 10 ms make the 60 s. A child that a signal killed is reported as the shell
    // does it, as 128 plus the signal's number: SIGKILL, 9, gives 137.
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child outlived the 60 s. SIGKILL can't be caught, so this waitpid may block without a
    // limit of its own. status_ is left at -1, and a test that expects 0 fails.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return status_;
  }

  // curl with `options` (already quoted) on `path`, bounded to 60 s.
  Answer Curl(const std::string& path, const std::string& options = "") const {
    const int call = ++calls_;  // files of their own for calls on several threads
    const std::string headers = scratch_ / ("headers" + std::to_string(call));
    const std::string body = scratch_ / ("body" + std::to_string(call));
    Answer answer;
    // Body and headers go to files, so the status code from -w is all that Shell() returns. curl
    // prints 000 when it got no answer, which gives status 0 and matches none of the expected
    // ones. `options` is pasted in as it is, so its parts must be quoted already; the URL is
    // quoted here.
    answer.status = std::atoi(Shell("curl -s --max-time 60 -o " + Quote(body) + " -D " +
                                    Quote(headers) + " -w '%{http_code}' " + options + " " +
                                    Quote(url(path)))
                                  .c_str());
    // curl may leave no file behind, for example when the connection was refused, so a missing one
    // counts as empty.
    answer.headers = PathExists(headers) ? ReadFile(headers) : "";
    answer.body = PathExists(body) ? ReadFile(body) : "";
    return answer;
  }

  // Waits (20 s at most) until the log holds `part`.
  bool WaitForLog(const std::string& part) const {
    for (int i = 0; i < 1000; ++i) {
      if (log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits (20 s at most) until the render of `path` answers with a body
  // that holds `part`.
  bool WaitForRender(const std::string& path, const std::string& part) const {
    // Each round is a real render: it adds to the counts of /stats and to the access log, which
    // matters to a test that checks either of them.
    for (int i = 0; i < 400; ++i) {
      if (Curl(path).body.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  // Must stay the first member. The paths below are built from it, members are initialised in the
  // order they are declared, and they go in the reverse order, so the folder outlives them.
  ScratchDir scratch_;
  std::string dir_ = scratch_ / "services";
  std::string err_path_ = scratch_ / "stderr";
  std::string out_path_ = scratch_ / "stdout";
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  // Mutable, so that the const Curl() can number its files; atomic, so that calls from several
  // threads at once get different numbers.
  mutable std::atomic<int> calls_{0};

  // A member whose only task is to create the folder in its constructor. It stands after dir_,
  // whose value it needs, and so the folder is there as soon as the Server object exists and a
  // test can deploy into it before Start().
  struct MakeDir {
    explicit MakeDir(const std::string& path) { mkdir(path.c_str(), 0755); }
  } make_dir_{dir_};
};

// A server of the Echo service (called Echo) and the example HelloPage.
class ServeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test has a server of its own whose
  // counts begin at zero. Both jars are in place before the start, so they are there when the
  // server first looks. A failed ASSERT here keeps the test's body from running.
  void SetUp() override {
    Deploy(kEchoJar, server_.dir(), "tbserve.Echo.jar");
    Deploy(kHelloPageJar, server_.dir(), "examples.HelloPage.jar");
    ASSERT_TRUE(server_.Start()) << server_.log();
  }
  Server server_;
};

TEST_F(ServeTest, RenderHandsQueryFormPathMethodAndBodyToTheRenderer) {
  struct Case {
    const char* what;
    std::string path;
    std::string curl;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET with a query", "/render/Echo?a=1&b=two+words", "",
       {"first=a=1&b=two+words", "second=", "third=GET", "fourth=", "input="}},
      {"path rest", "/render/Echo/some/where?x=%C3%A9", "",
       {"first=x=%C3%A9", "second=/some/where", "third=GET"}},
      {"form post: query, then form fields; the raw form is the input",
       "/render/Echo?q=1", "-d 'name=Ada+L&lang=fr'",
       {"first=q=1&name=Ada+L&lang=fr", "third=POST",
        "fourth=application/x-www-form-urlencoded", "input=name=Ada+L&lang=fr"}},
      {"other body", "/render/Echo", "-H 'Content-Type: application/json' --data-binary '{\"k\":1}'",
       {"first=", "third=POST", "fourth=application/json", "input={\"k\":1}"}},
  };
  for (const Case& c : cases) {
    const Answer answer = server_.Curl(c.path, c.curl);
    EXPECT_EQ(answer.status, 200) << c.what << "\n" << answer.body;
    EXPECT_NE(answer.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
        << c.what << "\n" << answer.headers;
    for (const std::string& line : c.lines) {
      // The line breaks on both sides make this a match of whole lines. "second=" is found only
      // when nothing follows the equals sign, and would not match "second=/some/where"; the one
      // added in front lets the first line of the body match too.
      EXPECT_NE(("\n" + answer.body).find("\n" + line + "\n"), std::string::npos)
          << c.what << ": no line " << line << " in\n" << answer.body;
    }
  }
}

// The status and headers that the service's Render sets make the answer,
// with its output on success and with its reason on a refusal.
TEST_F(ServeTest, RenderChoosesTheStatusAndHeadersOfItsAnswer) {
  // Percent-encoded so that the colon, the equals sign and the semicolon reach the service as part
  // of one value. Decoded it reads header=Set-Cookie:id=7; HttpOnly, where the plus sign has
  // become the space.
  const std::string cookie = "&header=Set-Cookie%3Aid%3D7%3B+HttpOnly";
  struct Case {
    const char* what;
    std::string path;
    int status;
    std::vector<std::string> headers;  // lines the answer's head holds
    std::string body;                  // a part of the body
  } cases[] = {
      {"a status and two headers", "/render/Echo?status=201&header=X-Made%3Ayes" + cookie, 201,
       {"X-Made: yes", "Set-Cookie: id=7; HttpOnly", "Content-Type: text/plain; charset=utf-8"},
       "first=status=201&"},
      {"headers alone keep 200", "/render/Echo?header=Cache-Control%3Ano-store", 200,
       {"Cache-Control: no-store"}, "first=header="},
      {"a refusal with its status", "/render/Echo?status=404&header=X-Why%3Agone&fail=1", 404,
       {"X-Why: gone", "Content-Type: text/plain; charset=utf-8"}, "refused as asked"},
      {"a refusal without one", "/render/Echo?header=X-Why%3Agone&fail=1", 500, {"X-Why: gone"},
       "refused as asked"},
      {"a render that throws keeps none", "/render/Echo?status=202&header=X-Lost%3A1&throw=1",
       500, {}, "Exception occured in Render method"},
  };
  for (const Case& c : cases) {
    const Answer answer = server_.Curl(c.path);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.body;
    for (const std::string& header : c.headers) {
      // The line ends around the header demand a whole line of the head, so a longer value or a
      // name with something before it does not pass. The status line comes first, so even the
      // first header has a line end before it.
      EXPECT_NE(answer.headers.find("\r\n" + header + "\r\n"), std::string::npos)
          << c.what << ": no " << header << " in\n" << answer.headers;
    }
    EXPECT_EQ(answer.headers.find("X-Lost"), std::string::npos) << c.what;
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << c.what << "\n" << answer.body;
    // The next render on the same server sets nothing and answers plainly.
    const Answer plain = server_.Curl("/render/Echo?plain=1");
    EXPECT_EQ(plain.status, 200) << "after " << c.what;
    // Each made-up header of the cases begins with X-, so this one search finds X-Made, X-Why or
    // X-Lost if any of them stayed behind for the next request.
    EXPECT_EQ(plain.headers.find("X-"), std::string::npos) << "after " << c.what;
  }
}

TEST_F(ServeTest, CommandAnswersItsEventsAndHeaders) {
  // curl sends a GET unless told otherwise, and commands take only POST, hence the -X. The request
  // has no body, which is why the text expected below has two spaces before its bracket: nothing
  // stands between them.
  const Answer ok = server_.Curl("/command/Echo/SERVICE/RUN?name=Ada", "-X POST");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("error: command Ada body  (code 0)"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("command: ok"), std::string::npos) << ok.body;
  EXPECT_NE(ok.headers.find("X-Echo: Ada"), std::string::npos) << ok.headers;
  EXPECT_NE(ok.headers.find("Content-Type: text/plain"), std::string::npos) << ok.headers;

  // Needs no -X POST, since --data-binary makes curl send one by itself.
  const Answer body = server_.Curl("/command/Echo/SERVICE/RUN",
                                   "-H 'Content-Type: text/plain' --data-binary 'raw text'");
  EXPECT_EQ(body.status, 200) << body.body;
  EXPECT_NE(body.body.find("body raw text"), std::string::npos) << body.body;

  const Answer failed = server_.Curl("/command/Echo/SERVICE/RUN?fail=1", "-X POST");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_NE(failed.body.find("command: FAILED"), std::string::npos) << failed.body;
}

// Every refusal names its cause, and the server goes on serving.
TEST_F(ServeTest, RefusalsAnswerTheirStatusWithTheReasonAndTheServerGoesOn) {
  // Lies beside the served folder and not in it, so the server does not meet it as an entry. 16 <<
  // 20 is 16777216, so the file is one byte over 16 MiB, and the case below expects 413 for it
  // without setting --max-body.
  const std::string big = server_.dir() + "/../big";
  WriteFile(big, std::string((16 << 20) + 1, 'x'));
  const std::string long_header(20000, 'h');
  struct Case {
    const char* what;
    std::string path;
    std::string curl;
    int status;
    std::string part;
  } cases[] = {
      {"unknown service", "/render/Nobody", "", 404, "no service named Nobody"},
      {"unknown command service", "/command/Nobody/A/B", "-X POST", 404, "no service named Nobody"},
      {"refused render", "/render/Echo?fail=1", "", 500, "refused as asked"},
      {"throwing render", "/render/Echo?throw=1", "", 500, "Exception occured in Render method"},
      {"command by GET", "/command/Echo/A/B", "", 405, "takes POST"},
      {"command without its class", "/command/Echo/A", "-X POST", 404, "CLASS/COMMAND"},
      {"body over the limit", "/render/Echo", "--data-binary @" + Quote(big), 413, "--max-body"},
      {"header over the limit", "/render/Echo", "-H " + Quote("X-Long: " + long_header), 431,
       "--max-header"},
      {"nothing there", "/elsewhere", "", 404, "nothing here"},
  };
  for (const Case& c : cases) {
    const Answer answer = server_.Curl(c.path, c.curl);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.body;
    EXPECT_NE(answer.body.find(c.part), std::string::npos) << c.what << "\n" << answer.body;
    // Java begins each frame of a stack trace with a tab and "at", so this finds a trace of
    // whatever class. ServeTraceTest below checks the opposite, with the option that turns the
    // traces on.
    EXPECT_EQ(answer.body.find("\tat "), std::string::npos) << c.what << ": a stack trace";
    EXPECT_EQ(server_.Curl("/render/Echo?after=1").status, 200) << "after " << c.what;
  }
  // One access log line per request: method, path, status, bytes, time.
  EXPECT_NE(server_.log().find("GET /render/Nobody 404 "), std::string::npos) << server_.log();
  EXPECT_NE(server_.log().find("POST /render/Echo 413 "), std::string::npos);
}

TEST(ServeTraceTest, TraceExceptionsShowsTheStackTraceOfAFailedRender) {
  Server server({"--trace-exceptions", "--quiet"});
  Deploy(kEchoJar, server.dir(), "tbserve.Echo.jar");
  ASSERT_TRUE(server.Start()) << server.log();
  // The same request as the "throwing render" case above, where no frame may show; here
  // --trace-exceptions makes the frame of the service's own method part of the answer. --quiet is
  // tested along the way: the failed request leaves no line in the access log.
  const Answer answer = server.Curl("/render/Echo?throw=1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("thrown as asked"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\tat tbserve.Echo.Render"), std::string::npos) << answer.body;
  EXPECT_EQ(server.log().find("GET /render/Echo 500"), std::string::npos) << "--quiet";
}

// The number of `key` (`"key":N`) in the line of `json` that holds `entry`;
// -1 when there is none.
long long JsonCount(const std::string& json, const std::string& entry, const std::string& key) {
  // Relies on the server writing each entry on one line. The first place that holds `entry` is
  // widened to its whole line, and the key is looked for only there, so a count of another service
  // is never taken. On the first line rfind gives npos, and adding 1 makes that 0. The quotes and
  // the colon around the key keep it from matching a part of a longer name.
  const size_t at = json.find(entry);
  if (at == std::string::npos) return -1;
  const size_t start = json.rfind('\n', at) + 1;
  const std::string line = json.substr(start, json.find('\n', at) - start);
  const std::string wanted = "\"" + key + "\":";
  const size_t found = line.find(wanted);
  if (found == std::string::npos) return -1;
  return std::atoll(line.c_str() + found + wanted.size());
}

// --stats: the table of the calls when the server stops, with the Exit of
// each service that it stopped; without it, none. With --accounting, GET
// /stats also gives the CPU time and bytes of the calls.
TEST(ServeStatsTest, StatsPrintsTheTableOfTheCallsWhenTheServerStops) {
  for (const bool stats : {true, false}) {
    Server server(stats ? std::vector<std::string>{"--stats", "--accounting", "--quiet"}
                        : std::vector<std::string>{"--quiet"});
    Deploy(kEchoJar, server.dir(), "tbserve.Echo.jar");
    ASSERT_TRUE(server.Start()) << server.log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Curl("/render/Echo").status, 200);
    EXPECT_EQ(server.Curl("/render/Echo?fail=1").status, 500);
    // Read while the server still runs, so Exit is not counted yet: the 5 measured calls are Init
    // and four renders. Without --accounting both comparisons come out false, whether the key is
    // missing, which gives -1, or is 0.
    const std::string json = server.Curl("/stats").body;
    EXPECT_EQ(json.find("\"accounting\":true") != std::string::npos, stats) << json;
    EXPECT_EQ(JsonCount(json, "{\"name\":\"Echo\"", "measured") == 5, stats) << json;
    EXPECT_EQ(JsonCount(json, "{\"name\":\"Echo\"", "cpu_ns") > 0, stats) << json;
    EXPECT_EQ(server.Stop(), 0) << server.log();
    const std::string log = server.log();
    if (!stats) {
      EXPECT_EQ(log.find("service "), std::string::npos) << log;
      continue;
    }
    // init, four renders, exit: five ok, one refused.
    const size_t row = log.find("\nEcho ");
    ASSERT_NE(row, std::string::npos) << log;
    // Takes that one row without its line break. Reading with >> skips however many blanks pad the
    // columns, so only their order matters: name, calls, ok, failed.
    std::istringstream fields(log.substr(row + 1, log.find('\n', row + 1) - row - 1));
    std::string name;
    long long calls = 0, ok = 0, failed = 0;
    fields >> name >> calls >> ok >> failed;
    EXPECT_EQ(calls, 6) << log;
    EXPECT_EQ(ok, 5) << log;
    EXPECT_EQ(failed, 1) << log;
    EXPECT_NE(log.find("Echo failed: 1 returned false"), std::string::npos) << log;
  }
}

TEST_F(ServeTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // One curl process fetches all three URLs, since a connection can't outlive its process and
  // Curl() starts a new one each time. Each URL needs an -o of its own. -w prints a line per
  // transfer, and num_connects is the number of new connections it opened: 1 for the first, then
  // 0.
  const std::string out = Shell("curl -s --max-time 30 -o /dev/null -o /dev/null -o /dev/null "
                                "-w '%{http_code} %{num_connects}\\n' " +
                                Quote(server_.url("/render/Echo?n=1")) + " " +
                                Quote(server_.url("/render/HelloPage?name=A")) + " " +
                                Quote(server_.url("/")));
  EXPECT_EQ(out, "200 1\n200 0\n200 0\n") << "a request after the first opens no connection";
}

TEST(ServeLimitTest, ConnectionsBeyondTheLimitAreAnswered503) {
  Server server({"--max-connections", "1"});
  Deploy(kEchoJar, server.dir(), "tbserve.Echo.jar");
  ASSERT_TRUE(server.Start()) << server.log();
  // A bare connection that sends nothing takes the only place there is. connect returns as soon as
  // the system has queued it, perhaps before the server accepted it, so the pause below keeps curl
  // from getting the place first. After close the server needs a moment again to notice.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Answer refused = server.Curl("/render/Echo");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("too many connections"), std::string::npos);
  close(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Curl("/render/Echo").status, 200) << "a place is free again";
}

TEST_F(ServeTest, ListsTheServicesWithTheirState) {
  const Answer answer = server_.Curl("/");
  EXPECT_EQ(answer.status, 200);
  // Searched for as one piece, so that the state and the class are known to stand in Echo's row
  // and not in that of another service.
  EXPECT_NE(answer.body.find("<a href=\"/render/Echo\">Echo</a></td><td>running</td><td>1</td>"
                             "<td>tbserve.Echo</td>"),
            std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("/render/HelloPage"), std::string::npos);
}

// GET /stats: after a known mix of renders and commands, each service's
// counts by kind and by cause of failure, the process's totals, and with
// ?delta only what came after the previous delta read.
TEST_F(ServeTest, StatsCountTheRendersAndCommandsOfEachService) {
  const struct {
    const char* path;
    const char* curl;
    int status;
  } requests[] = {
      {"/render/Echo?a=1", "", 200},
      {"/render/Echo/x", "", 200},
      {"/render/Echo", "-d 'b=2'", 200},
      {"/render/Echo?fail=1", "", 500},
      {"/render/Echo?throw=1", "", 500},
      {"/render/Nobody", "", 404},
      {"/render/HelloPage", "", 200},
      {"/command/Echo/SERVICE/RUN?name=Ada", "-X POST", 200},
      {"/command/Echo/SERVICE/RUN", "-X POST", 200},
      {"/command/Echo/SERVICE/RUN?fail=1", "-X POST", 500},
  };
  for (const auto& request : requests) {
    EXPECT_EQ(server_.Curl(request.path, request.curl).status, request.status) << request.path;
  }
  const Answer answer = server_.Curl("/stats");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.headers.find("Content-Type: application/json"), std::string::npos)
      << answer.headers;
  const std::string& json = answer.body;
  // Checks the syntax where python3 is there; without it only the searches below run. The text
  // goes through Quote() because it is full of double quotes, and printf '%s' hands it on without
  // reading its backslashes or percent signs.
  if (Installed("python3")) {
    int status = -1;
    Shell("printf '%s' " + Quote(json) +
              " | python3 -c 'import json, sys; json.load(sys.stdin)' 2>/dev/null",
          &status);
    EXPECT_EQ(status, 0) << "not JSON:\n" << json;
  }
  const std::string echo = "{\"name\":\"Echo\",\"class\":\"tbserve.Echo\",\"kind\":\"service\"";
  const std::string page = "{\"name\":\"HelloPage\"";
  const std::string total = "\"total\":";
  const struct {
    const std::string* entry;
    const char* key;
    long long count;
  } counts[] = {
      {&echo, "loaded", 1},        {&echo, "calls", 1 + 5 + 3},  {&echo, "init", 1},
      {&echo, "render", 5},        {&echo, "command", 3},        {&echo, "exit", 0},
      {&echo, "succeeded", 1 + 3 + 2},                           {&echo, "failed", 3},
      {&echo, "returned_false", 2}, {&echo, "threw", 1},         {&echo, "not_found", 0},
      {&echo, "in_flight", 0},     {&page, "calls", 2},          {&page, "render", 1},
      {&page, "succeeded", 2},     {&total, "calls", 9 + 2 + 1}, {&total, "not_found", 1},
      {&total, "succeeded", 6 + 2}, {&total, "failed", 3 + 1},
      // So few calls are each timed.
      {&echo, "timed", 9},
  };
  // Echo has 1 Init, 5 renders and 3 commands, so 9 calls; a refused render, a throwing one and a
  // refused command make 3 failures and leave 6 successes. HelloPage adds 2 calls. The render of
  // Nobody belongs to no service and counts only in the total, which comes to 12: 8 succeeded and
  // 4 failed.
  for (const auto& c : counts) {
    EXPECT_EQ(JsonCount(json, *c.entry, c.key), c.count) << *c.entry << " " << c.key << "\n"
                                                        << json;
  }
  EXPECT_GT(JsonCount(json, echo, "max_ns"), 0) << json;
  // These hold whatever the speed of the machine: a sum is no less than its largest part, and a
  // higher percentile no less than a lower one.
  EXPECT_GE(JsonCount(json, echo, "total_ns"), JsonCount(json, echo, "max_ns")) << json;
  EXPECT_GE(JsonCount(json, echo, "p99_ns"), JsonCount(json, echo, "p50_ns")) << json;
  EXPECT_EQ(json.find("\"cpu_ns\""), std::string::npos) << "accounting is off\n" << json;

  // The first delta read counts everything so far, the second what followed.
  EXPECT_EQ(JsonCount(server_.Curl("/stats?delta").body, echo, "calls"), 9);
  EXPECT_EQ(server_.Curl("/render/Echo?again=1").status, 200);
  // The read before it ended its window at 9 calls, so only the one render in between is left.
  // HelloPage has to give 0 and not -1, which means that a service without calls still has its
  // line in a delta.
  const std::string delta = server_.Curl("/stats?delta").body;
  EXPECT_EQ(JsonCount(delta, echo, "calls"), 1) << delta;
  EXPECT_EQ(JsonCount(delta, echo, "render"), 1) << delta;
  EXPECT_EQ(JsonCount(delta, page, "calls"), 0) << delta;
  EXPECT_NE(delta.find("\"delta\":true"), std::string::npos) << delta;
  // The window without ?delta runs on.
  EXPECT_EQ(JsonCount(server_.Curl("/stats").body, echo, "calls"), 10);
  EXPECT_EQ(server_.Curl("/stats", "-X POST").status, 405);
}

// SIGTERM: the requests in flight are answered in full, then every service
// exits and tbhost ends with status 0. The requests are held inside the
// service until the server has said how many it lets finish.
TEST_F(ServeTest, SigtermLetsTheRequestsInFlightFinish) {
  ScratchDir marks;
  const std::string release = marks / "release";
  // Given its full size before the threads start, so the elements never move. Each client writes
  // its own element and they are read only after the joins, so no lock is needed.
  std::vector<Answer> answers(3);
  std::vector<std::thread> clients;
  // One after the other: a worker of the server that holds a request accepts
  // no other connection, so each request gets a worker of its own.
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string entered = marks / ("in" + std::to_string(i));
    // `i` and `entered` are copied, because both change or go away with the round of the loop
    // while the thread runs on. What is taken by reference lives until the threads are joined.
    clients.emplace_back([&, i, entered] {
      answers[i] = server_.Curl("/render/Echo?n=" + std::to_string(i) + "&enter=" + entered +
                                "&hold=" + release);
    });
    bool inside = false;
    // Waits 30 s at most, 3000 rounds of 10 ms, for the file that shows the request is inside the
    // service. The check below is an EXPECT because an ASSERT would leave the test with threads
    // that were not joined, and that ends the whole program.
    for (int wait = 0; wait < 3000 && !(inside = PathExists(entered)); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(inside) << "request " << i << " never reached the service\n" << server_.log();
  }
  // Stop() would not do here: it waits for the server to end, while the requests can't end before
  // `release` is written. The file is written only after the log has told the number, or some
  // requests could be gone before they are counted.
  server_.Signal(SIGTERM);
  EXPECT_TRUE(server_.WaitForLog("SIGTERM: stopping, 3 request(s) in flight")) << server_.log();
  WriteFile(release, "");
  EXPECT_EQ(server_.Wait(), 0) << server_.log();
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << i;
    EXPECT_NE(answers[i].body.find("first=n=" + std::to_string(i) + "&"), std::string::npos)
        << answers[i].body;
  }
  const std::string log = server_.log();
  EXPECT_NE(log.find("tbhost: Echo: exited"), std::string::npos) << log;
  EXPECT_NE(log.find("tbhost: stopped"), std::string::npos) << log;
}

// The compiled classes of a service class whose page says `version` (Init
// fails when `version` is "broken"), in a folder of their own; "" when they
// did not compile.
std::string VersionedClasses(const std::string& work, const std::string& version) {
  const std::string src = work + "/src-" + version;
  Shell("mkdir -p " + Quote(src + "/tbserve"));
  // `version` is pasted into Java string literals, so it may hold no quotes or backslashes. For
  // "1" Init returns !"1".equals("broken"), which is true; for "broken" it is false, so that class
  // compiles and fails only when it is started. The page for "1" is "version 1" and a line break.
  WriteFile(src + "/tbserve/Versioned.java",
            "package tbserve;\n"
            "public class Versioned {\n"
            "  public boolean Init() { return !\"" + version + "\".equals(\"broken\"); }\n"
            "  public boolean Exit() { return true; }\n"
            "  public boolean Render(com.ardenwick.tolbry.tbrend r) {\n"
            "    r.setContentType(\"text/plain\");\n"
            "    r.setOutput(\"version " + version + "\\n\");\n"
            "    return true;\n"
            "  }\n"
            "}\n");
  int status = -1;
  Shell(std::string(TB_JAVAC) + " -nowarn -cp " + Quote(TB_TOLBRY_JAR) + " -d " +
            Quote(src + "/classes") + " " + Quote(src + "/tbserve/Versioned.java") + " 2>&1",
        &status);
  return status == 0 ? src + "/classes" : std::string();
}

// The same as a jar.
std::string VersionedJar(const std::string& work, const std::string& version) {
  const std::string classes = VersionedClasses(work, version);
  if (classes.empty()) return classes;
  const std::string jar = work + "/" + version + ".jar";
  int status = -1;
  // -C with the dot packs what is inside the folder, so the jar begins with tbserve/ as the
  // package demands and not with the path of the work folder.
  Shell(std::string(TB_JAR) + " cf " + Quote(jar) + " -C " + Quote(classes) + " . 2>&1", &status);
  return status == 0 ? jar : std::string();
}

// Puts `jar` in place as the served entry in one step, as a deploy should.
void Install(const std::string& jar, const std::string& dir, const std::string& entry) {
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within one file system. Whoever opens the entry gets the whole old jar or the whole new one.
  // Its name ends in .new, unlike that of a jar.
  const std::string temporary = dir + "/." + entry + ".new";
  WriteFile(temporary, ReadFile(jar));
  // A failed ASSERT in a helper leaves only the helper. The calling test goes on and fails at its
  // next check.
  ASSERT_EQ(rename(temporary.c_str(), (dir + "/" + entry).c_str()), 0);
}

TEST(ServeRedeployTest, AChangedJarIsRedeployedAndABrokenOneLeavesTheRunningInstance) {
  ScratchDir work;
  const std::string v1 = VersionedJar(work.path(), "1");
  const std::string v2 = VersionedJar(work.path(), "2");
  const std::string broken = VersionedJar(work.path(), "broken");
  ASSERT_FALSE(v1.empty() || v2.empty() || broken.empty());
  Server server({"--drain", "5"});
  Install(v1, server.dir(), "tbserve.Versioned.jar");
  ASSERT_TRUE(server.Start()) << server.log();
  EXPECT_EQ(server.Curl("/render/Versioned").body, "version 1\n");

  Install(v2, server.dir(), "tbserve.Versioned.jar");
  // Nothing asks for a reload here: the server has to notice the new jar by itself, so the test
  // polls until the page changes.
  EXPECT_TRUE(server.WaitForRender("/render/Versioned", "version 2")) << server.log();
  EXPECT_TRUE(server.WaitForLog("Versioned: redeployed (instance 2")) << server.log();

  Install(broken, server.dir(), "tbserve.Versioned.jar");
  EXPECT_TRUE(server.WaitForLog("Versioned: redeploy failed, the running instance serves on"))
      << server.log();
  EXPECT_EQ(server.Curl("/render/Versioned").body, "version 2\n");
  EXPECT_NE(server.Curl("/").body.find("Init"), std::string::npos) << "the failure is shown";

  // POST /reload redeploys what is there now.
  Install(v1, server.dir(), "tbserve.Versioned.jar");
  EXPECT_TRUE(server.WaitForRender("/render/Versioned", "version 1")) << server.log();
  // The jar in place is the one already running, so this shows that a reload on request needs no
  // change. The wait before it makes sure the automatic redeploy has brought version 1 back first.
  const Answer reload = server.Curl("/reload/Versioned", "-X POST");
  EXPECT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(server.Curl("/reload/Nobody", "-X POST").status, 404);
  EXPECT_EQ(server.Curl("/render/Versioned").body, "version 1\n");

  // A removed entry's service exits.
  ASSERT_EQ(unlink((server.dir() + "/tbserve.Versioned.jar").c_str()), 0);
  // Ends early on the first 404, or after 400 rounds. The check below asks once more, so that
  // running out of rounds counts as a failure.
  for (int i = 0; i < 400 && server.Curl("/render/Versioned").status != 404; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server.Curl("/render/Versioned").status, 404) << server.log();
  EXPECT_EQ(server.Stop(), 0);
}

// A folder of class files is a service too: recompiled classes redeploy
// it, and its removal ends it.
TEST(ServeRedeployTest, AFolderServiceIsRedeployedWhenItsClassFilesChange) {
  ScratchDir work;
  const std::string v1 = VersionedClasses(work.path(), "1");
  const std::string v2 = VersionedClasses(work.path(), "2");
  ASSERT_FALSE(v1.empty() || v2.empty());
  Server server;
  const std::string folder = server.dir() + "/tbserve.Versioned";
  // The target does not exist yet, so cp -r makes it a copy of the classes folder, with tbserve/
  // directly inside. If it existed, the copy would land one level deeper.
  Shell("cp -r " + Quote(v1) + " " + Quote(folder));
  ASSERT_TRUE(server.Start()) << server.log();
  EXPECT_EQ(server.Curl("/render/Versioned").body, "version 1\n");
  // As javac writes it: the class file in its package folder, in place.
  Shell("cp " + Quote(v2 + "/tbserve/Versioned.class") + " " + Quote(folder + "/tbserve/"));
  EXPECT_TRUE(server.WaitForRender("/render/Versioned", "version 2")) << server.log();
  Shell("rm -rf " + Quote(folder));
  // Waits for the log line first; a render asked for right after the removal could still be
  // answered by the running service.
  EXPECT_TRUE(server.WaitForLog("tbhost: Versioned: exited")) << server.log();
  EXPECT_EQ(server.Curl("/render/Versioned").status, 404);
  EXPECT_EQ(server.Stop(), 0);
}

// The example's page in a real browser: headless Chromium renders what the
// server answered, form and greeting.
TEST_F(ServeTest, HeadlessChromiumShowsTheFormPage) {
  std::string browser;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (Installed(name)) browser = name;
  }
  if (browser.empty()) {
    GTEST_SKIP() << "SKIPPED: headless Chromium is not installed (Debian package chromium); "
                    "the page test did not run";
  }
  ScratchDir profile;
  // The name decodes to Ada <L>. --dump-dom prints the page after the browser has parsed it: had
  // the server not escaped the brackets, they would have become an element, and the greeting below
  // would not match. `timeout` ends a browser that hangs, and the profile folder keeps the run
  // apart from any other profile.
  const std::string dom = Shell(
      "timeout 90 " + browser + " --headless --no-sandbox --disable-gpu --no-first-run "
      "--user-data-dir=" + Quote(profile.path()) + " --dump-dom " +
      Quote(server_.url("/render/HelloPage?name=Ada%20%3CL%3E")) + " 2>/dev/null");
  EXPECT_NE(dom.find("<h1 id=\"greeting\">Hello, Ada &lt;L&gt;!</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<form method=\"post\" action=\"/render/HelloPage\">"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<input id=\"name\" name=\"name\" value=\"Ada &lt;L&gt;\">"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("Rendered in Java for a GET request."), std::string::npos) << dom;
}

// Load and redeploys at once: wrk over 16 connections while the service is
// redeployed 20 times; every response is 200 and the page of one version.
TEST(ServeLoadTest, EveryResponseIsRightWhileTheServiceIsRedeployed) {
  if (!Installed("wrk")) {
    GTEST_SKIP() << "SKIPPED: wrk is not installed (Debian package wrk); the load test did not run";
  }
  ScratchDir work;
  const std::string v1 = VersionedJar(work.path(), "1");
  const std::string v2 = VersionedJar(work.path(), "2");
  ASSERT_FALSE(v1.empty() || v2.empty());
  Server server({"--quiet", "--threads", "8", "--keep-attached"});
  Install(v1, server.dir(), "tbserve.Versioned.jar");
  ASSERT_TRUE(server.Start()) << server.log();
  // Counts what is not a 200 with one version's page, in wrk's own threads.
  const std::string script = work / "check.lua";
  // wrk gives every thread a Lua state of its own, so `bad` and `good` are counted per thread
  // without locks. setup collects the threads, and done, which runs once at the end, reads the
  // counts out of each one and adds them up. The double backslashes leave a \n for Lua to read.
  WriteFile(script,
            "bad = 0\n"
            "good = 0\n"
            "local threads = {}\n"
            "function setup(thread) table.insert(threads, thread) end\n"
            "function response(status, headers, body)\n"
            "  if status ~= 200 or (body ~= 'version 1\\n' and body ~= 'version 2\\n') then\n"
            "    bad = bad + 1\n"
            "  else\n"
            "    good = good + 1\n"
            "  end\n"
            "end\n"
            "function done(summary, latency, requests)\n"
            "  local total, right = 0, 0\n"
            "  for _, thread in ipairs(threads) do\n"
            "    total = total + thread:get('bad')\n"
            "    right = right + thread:get('good')\n"
            "  end\n"
            "  io.write(string.format('bad responses: %d\\nright responses: %d\\n', total, right))\n"
            "end\n");
  std::string report;
  // `report` is written by this thread and read only after load.join(). The short pause below lets
  // the load get going before the first redeploy.
  std::thread load([&] {
    report = Shell("wrk -t 4 -c 16 -d 6s --timeout 5s -s " + Quote(script) + " " +
                   Quote(server.url("/render/Versioned")) + " 2>&1");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int redeployed = 0;
  for (int i = 0; i < 20; ++i) {
    // A new jar goes in on every other round: v2 for i = 0, 4, 8 and v1 for i = 2, 6, 10. The odd
    // rounds reload the jar that is already there. The pauses add up to 4 s, to fit the redeploys
    // into the 6 s of load.
    if (i % 2 == 0) Install(i % 4 == 0 ? v2 : v1, server.dir(), "tbserve.Versioned.jar");
    if (server.Curl("/reload/Versioned", "-X POST").status == 200) ++redeployed;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  load.join();
  EXPECT_EQ(redeployed, 20) << server.log();
  EXPECT_NE(report.find("bad responses: 0\n"), std::string::npos) << report;
  // wrk prints these two lines only when there was something to count, so their absence means
  // there were none. The minimum of right responses below rules out a run that passes because
  // hardly any request was made.
  EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
  EXPECT_EQ(report.find("Socket errors"), std::string::npos) << report;
  const size_t right = report.find("right responses: ");
  ASSERT_NE(right, std::string::npos) << report;
  EXPECT_GT(std::atol(report.c_str() + right + strlen("right responses: ")), 1000) << report;
  EXPECT_EQ(server.Stop(), 0) << server.log();
}

}  // namespace

namespace {

// What `tbhost serve` refuses before it starts a VM: exit status 2, and why.
TEST(ServeUsageTest, BadArgumentsAreRefusedWithTheirReason) {
  ScratchDir dir;
  WriteFile(dir / "file", "");
  struct Case {
    std::string args;
    std::string part;
  } cases[] = {
      {"", "`serve` needs a DIR of services"},
      {Quote(dir.path()) + " --port 70000", "bad value for --port"},
      {Quote(dir.path()) + " --max-header 10", "bad value for --max-header"},
      {Quote(dir.path()) + " --max-connections 0", "bad value for --max-connections"},
      {Quote(dir.path()) + " --name X", "option --name is not for `serve`"},
      {Quote(dir.path()) + " --in x", "option --in is not for `serve`"},
      {Quote(dir.path() + "/file"), "is no directory"},
      {Quote(dir.path()) + " --bind example", "--bind example is no IPv4 address"},
  };
  for (const Case& c : cases) {
    int status = -1;
    // The order of the redirections matters: standard error goes to the pipe first, and only then
    // is standard output dropped, so `err` holds the messages alone. The --port 0 comes after the
    // arguments of the case, so a bad --port before it must be refused although a good one
    // follows.
    const std::string err =
        Shell(std::string(TB_TBHOST) + " serve " + c.args + " --port 0 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 2) << c.args << "\n" << err;
    EXPECT_NE(err.find(c.part), std::string::npos) << c.args << "\n" << err;
  }
}

}  // namespace
