// TbFreeJava when something would hold it up for ever: a call that never
// returns (a command, an Exit or a render blocked in Java, a host callback
// that never answers, a command blocked inside another one) or a thread that
// is no daemon, which DestroyJavaVM waits for. It
// waits only up to its time limit, names what is left, and returns with the
// VM left running; the process ends all the same, and no VM can be made in
// it again.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/base/java_exception.h"
#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"

namespace {

using tbtest::InitService;
using tbtest::ServiceCall;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
constexpr int kTimeoutMs = 1000;

// Everything the library said through its message channel, as one text.
std::string Report() {
  std::string text;
  for (const std::string& message : tbtest::Messages()) text += message;
  return text;
}

// Sends `call` on a thread that never comes back, and returns that
// thread's id once the service (or the host callback) blocks; the host line
// RUN_INNER sends `inner` on the same thread. The call objects are never
// freed: the thread uses them for ever.
long SendAndBlock(ServiceCall* call, ServiceCall* inner = nullptr) {
  auto blocked = std::make_shared<std::promise<long>>();
  std::future<long> id = blocked->get_future();
  auto answer = [blocked, inner](const std::string& line, std::string* output) {
    if (line == "BLOCKING" || line == "HOST_BLOCKS") blocked->set_value(gettid());
    while (line == "HOST_BLOCKS") sleep(1000);  // never answers
    *output = line == "RUN_INNER" ? std::to_string(inner->Send()) : line;
    return true;
  };
  call->run_command = answer;
  if (inner != nullptr) inner->run_command = answer;
  std::thread([call] { call->Send(); }).detach();
  return id.get();
}

// A renderer that says when the service's Render is about to run.
class AnnouncingRenderer : public tbtest::TestRenderer {
 public:
  explicit AnnouncingRenderer(std::shared_ptr<std::promise<long>> begun) : begun_(std::move(begun)) {}
  void BeginRender() override { begun_->set_value(gettid()); }

 private:
  std::shared_ptr<std::promise<long>> begun_;
};

std::string HostName(long id) { return "tbjava-host-" + std::to_string(id); }

// How a report shows the frame of Thread.sleep and the one that called it:
// the frame is a native method's on JDK 17, and later JDKs have native
// frames of their own above it, which the report shows first.
std::string SleepCalledFrom(const std::string& caller) {
  return "/" +
         tbtest::CallStatic(tbtest::Env(), "tbtest/Probe", "sleepFrame", "()Ljava/lang/String;", {}) +
         "\n\tat " + caller;
}

// Starts the VM with the short time limit and the message log, and the
// service `name` from tests/services/plain.
void StartWith(const std::string& mode, const char* name, const char* service) {
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_TRUE(tbtest::StartTestVm(mode + " -Dtbjava.shutdownTimeout=" + std::to_string(kTimeoutMs)));
  ASSERT_EQ(InitService(name, kPlain + service), 1) << TbGetLastError();
}

// One way to hold up the shutdown: it sets itself up and returns what the
// report must say.
struct HoldUp {
  const char* name;
  std::vector<std::string> (*start)();
};

const HoldUp kHoldUps[] = {
    {"CommandBlockedInJava",
     [] {
       const long id = SendAndBlock(&(new ServiceCall("hangs"))->With("hang", "Command"));
       return std::vector<std::string>{
           "after 1000 ms a call is still inside the library: TbsCommand (Command) of Service "
           "\"hangs\" (Hangs), on thread " + std::to_string(id) + ", Java thread \"" +
               HostName(id) + "\" ***",
           SleepCalledFrom("Hangs.hangIn(Hangs.java:"),
           "\tat Hangs.Command(Hangs.java:",
           "after 1000 ms 1 call is still inside the library;"};
     }},
    {"ExitBlockedInJava",
     [] {
       const long id = SendAndBlock(
           &(new ServiceCall("hangs", "TB_EXIT_SERVICE"))->With("hang", "Exit"));
       return std::vector<std::string>{
           "a call is still inside the library: TbsCommand TB_EXIT_SERVICE (Exit) of Service "
           "\"hangs\" (Hangs), on thread " + std::to_string(id) + ", Java thread \"" +
               HostName(id) + "\"",
           "\tat Hangs.Exit("};
     }},
    {"CallInsideACallBlocked",
     [] {
       EXPECT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
       const long id = SendAndBlock(new ServiceCall("reentrant"),
                                    &(new ServiceCall("hangs"))->With("hang", "Command"));
       return std::vector<std::string>{
           "a call is still inside the library: TbsCommand (Command) of Service \"reentrant\" "
           "(Reentrant), inside it TbsCommand (Command) of Service \"hangs\" (Hangs), on thread " +
           std::to_string(id) + ", Java thread \"" + HostName(id) + "\""};
     }},
    {"RenderBlockedInJava",
     [] {
       auto begun = std::make_shared<std::promise<long>>();
       std::future<long> id = begun->get_future();
       auto* renderer = new AnnouncingRenderer(begun);
       renderer->texts[0] = "hang";
       std::thread([renderer] { TbsRender(renderer, "hangs"); }).detach();
       return std::vector<std::string>{
           "a call is still inside the library: TbsRender (Render) of Service \"hangs\" (Hangs), on "
           "thread " + std::to_string(id.get()),
           "\tat Hangs.Render(Hangs.java:"};
     }},
    {"HostCallbackThatNeverAnswers",
     [] {
       const long id = SendAndBlock(&(new ServiceCall("hangs"))->With("hang", "Host"));
       return std::vector<std::string>{"TbsCommand (Command) of Service \"hangs\" (Hangs), on thread " +
                                           std::to_string(id),
                                       "com.ardenwick.tolbry.tbcmd.Int_Command(Native Method)",
                                       "\tat Hangs.hangIn("};
     }},
    {"ThreadThatIsNoDaemon",
     [] {
       EXPECT_EQ(InitService("lingers", kPlain + "Lingers"), 1);
       EXPECT_EQ(ServiceCall("lingers").With("ms", "3600000").Send(), 1);
       return std::vector<std::string>{
           "a thread that is no daemon still runs, and the Java VM would wait for it: "
           "\"lingering\" of Service \"lingers\" (Lingers) ***\n\tat java.base",
           SleepCalledFrom("Lingers.lambda$Command$"),
           "1 thread that is no daemon still runs;"};
     }},
    {"ThreadThatIsNoDaemonOfAServiceThatExited",
     [] {
       EXPECT_EQ(InitService("lingers", kPlain + "Lingers"), 1);
       EXPECT_EQ(ServiceCall("lingers").With("ms", "3600000").Send(), 1);
       EXPECT_EQ(tbtest::ExitService("lingers"), 1);
       return std::vector<std::string>{"\"lingering\" of Service \"lingers\" (Lingers) ***"};
     }},
    {"ThreadTheHostAttachedAndLeft",
     [] {
       auto attached = std::make_shared<std::promise<void>>();
       std::future<void> done = attached->get_future();
       std::thread([attached] {
         JNIEnv* env = nullptr;
         char name[] = "attached-by-the-host";
         JavaVMAttachArgs args{JNI_VERSION_1_4, name, nullptr};
         jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args);
         attached->set_value();
         for (;;) sleep(1000);
       }).detach();
       done.wait();
       return std::vector<std::string>{"the Java VM would wait for it: \"attached-by-the-host\" ***"};
     }},
};

class ShutdownHoldUpTest : public testing::TestWithParam<std::tuple<HoldUp, const char*>> {};

TEST_P(ShutdownHoldUpTest, FreeJavaGivesUpInTimeAndNamesWhatIsLeft) {
  const HoldUp& hold_up = std::get<0>(GetParam());
  StartWith(std::get<1>(GetParam()), "hangs", "Hangs");
  const std::vector<std::string> expected = hold_up.start();
  const auto begin = std::chrono::steady_clock::now();
  {
    tbtest::Watchdog watchdog("TbFreeJava with something that never ends", 60);
    TbFreeJava();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begin)
                          .count();
  EXPECT_GE(waited, kTimeoutMs - 50);
  EXPECT_LT(waited, kTimeoutMs + 10000) << "milliseconds";
  const std::string report = Report();
  for (const std::string& text : expected) {
    EXPECT_NE(report.find(text), std::string::npos) << text << "\nnot in:\n" << report;
  }
  // The frames of the library's own classes below a service's say nothing.
  EXPECT_EQ(report.find(kTbServiceCallMark), std::string::npos) << report;
  EXPECT_EQ(report.find("ServiceCalls"), std::string::npos) << report;
  EXPECT_NE(report.find("*** TbFreeJava leaves the Java VM running: after 1000 ms "),
            std::string::npos)
      << report;
  EXPECT_NE(jvm, nullptr) << "the VM was destroyed";
  // Calls are refused, and the process cannot have another VM.
  EXPECT_EQ(ServiceCall("hangs").Send(), 0);
  EXPECT_NE(std::string(TbGetLastError()).find("TbFreeJava left the Java VM running"),
            std::string::npos)
      << TbGetLastError();
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY, ""), 0);
  EXPECT_NE(std::string(TbGetLastError())
                .find("a Java VM cannot be created again in this process: TbFreeJava left the "
                      "earlier one running: after 1000 ms "),
            std::string::npos)
      << TbGetLastError();
  TbFreeJava();  // does nothing more
  EXPECT_NE(jvm, nullptr);
}

std::string HoldUpName(const testing::TestParamInfo<std::tuple<HoldUp, const char*>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::string(std::get<1>(info.param)).empty() ? "" : "OnKeptThreads");
}

INSTANTIATE_TEST_SUITE_P(BothModes, ShutdownHoldUpTest,
                         testing::Combine(testing::ValuesIn(kHoldUps),
                                          testing::Values("", "-Dtbjava.keepAttached=true")),
                         HoldUpName);

// A thread that is no daemon and ends within the time limit is waited for,
// and the VM is destroyed as ever.
TEST(ShutdownTest, FreeJavaWaitsForAThreadThatEndsInTime) {
  StartWith("", "lingers", "Lingers");
  ASSERT_EQ(ServiceCall("lingers").With("ms", "300").Send(), 1);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(Report().find("TbFreeJava"), std::string::npos) << Report();
}

// The time limits are milliseconds; anything else fails TbInitJava before a
// VM is made.
TEST(ShutdownTest, TimeLimitThatIsNoNumberFailsTheStart) {
  for (const char* setting : {"-Dtbjava.shutdownTimeout=10s", "-Dtbjava.shutdownTimeout=",
                              "-Dtbjava.nativeLibraryTimeout=-1",
                              "-Dtbjava.nativeLibraryTimeout=99999999999"}) {
    EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY, setting), 0)
        << setting;
    EXPECT_EQ(std::string(TbGetLastError()),
              std::string("the setting \"") + setting +
                  "\" is no time limit (milliseconds, at most 86400000)");
    EXPECT_EQ(jvm, nullptr);
  }
}

// tbhost ends although its service left a thread that is no daemon.
TEST(ShutdownTest, TbhostEndsWhenAServiceLeftAThreadThatIsNoDaemon) {
  const std::string command = std::string("timeout -s KILL 60 ") + TB_TBHOST + " command " + kPlain +
                              "Lingers -p ms=3600000 --java-home " TB_JAVA_HOME
                              " --vm-option -Dtbjava.shutdownTimeout=500 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(WEXITSTATUS(status), 137) << "tbhost was killed:\n" << output;
  EXPECT_NE(output.find("\"lingering\" of Service \"Lingers\" (Lingers)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("exit: ok"), std::string::npos) << output;
}

}  // namespace
