// What the Java VM says, and the options it would end the process for: its
// lines through the library's message channel, the last of them in the
// reason of a failed start, options tried in a child process first, and
// what a second TbInitJava says.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/vm/jvm.h"
#include "bridge/vm/vm_output.h"
#include "bridge/vm/vm_trial.h"
#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;
using Lines = std::vector<std::string>;

std::string Reason() { return TbGetLastError(); }

// Starts the test VM with `extra` options after the test options.
int Start(const std::string& extra, const char* max_heap = nullptr) {
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions() + " " + extra;
  return TbInitJava(TB_BUILD_DIR, nullptr, max_heap, TB_JAVA_HOME, TB_JVM_LIBRARY,
                    options.c_str());
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// TbVmPrint as the VM calls it.
void Print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TbVmPrint(stream, format, args);
  va_end(args);
}

TEST(LastVmLinesTest, KeepsTheLinesThatSaySomething) {
  const std::string long_line(700, 'x');
  const std::string half(400, 'y');
  const struct {
    std::string said;
    std::string lines;
  } cases[] = {
      {"Unrecognized VM option 'Bogus'\n", "Unrecognized VM option 'Bogus'"},
      {"Error occurred during initialization of VM\nIncompatible minimum and maximum heap sizes "
       "specified\n",
       "Error occurred during initialization of VM; Incompatible minimum and maximum heap sizes "
       "specified"},
      {"Error occurred during initialization of VM\njava.lang.Error: Nope\n\tat "
       "java.lang.System.initPhase3(System.java:2243)\n\t... 3 more\n",
       "Error occurred during initialization of VM; java.lang.Error: Nope"},
      {"#\n# There is insufficient memory\n#\n  \t\n\r\n", "# There is insufficient memory"},
      {"  padded  \r\nno line feed", "padded; no line feed"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "3; 4; 5; 6; 7; 8"},
      {half + "\n" + half + "\n", half},
      {long_line, std::string(600, 'x') + " ..."},
      {"", ""},
      {"\n\n #\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TbLastVmLines(c.said), c.lines) << c.said;
}

// The hook hands the handler whole lines, each thread's apart, however the
// VM cuts them into pieces.
TEST(VmPrintTest, TheHandlerGetsEachThreadsLinesWhole) {
  TbSetMessageHandler(&tbtest::Collect);
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int line = 0; line < kLines; ++line) {
        Print(stdout, "thread %d ", t);
        Print(stderr, "%.*s", 4, "linefeed");
        Print(stdout, "%s", (" " + std::to_string(line) + "\n").c_str());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  TbSetMessageHandler(nullptr);
  Lines expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int line = 0; line < kLines; ++line) {
      expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(line) + "\n");
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tbtest::TakeMessages(), expected);
}

TEST(VmPrintTest, LongLinesComeInPiecesAndFilesAreWrittenAsWithoutTheHook) {
  TbSetMessageHandler(&tbtest::Collect);
  const std::string text = std::string(1100, 'x') + "\nend";
  Print(stdout, "%.*s", static_cast<int>(text.size()), text.c_str());
  Print(stdout, "%c%c", '!', '\n');
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  Print(log, "%s %d\n", "log", 7);
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(tbtest::Messages(), (Lines{std::string(512, 'x'), std::string(512, 'x'),
                                       std::string(76, 'x') + "\n", "end!\n"}));
  rewind(log);
  char line[16] = {};
  ASSERT_NE(fgets(line, sizeof(line), log), nullptr);
  EXPECT_STREQ(line, "log 7\n");
  fclose(log);
}

// With all slots taken by other threads' unfinished lines, a thread's
// pieces come as they are: nothing is lost.
TEST(VmPrintTest, NoSlotLeftHandsPiecesOver) {
  TbSetMessageHandler(&tbtest::Collect);
  constexpr int kHolders = 16;
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool finish = false;
  std::vector<std::thread> holders;
  for (int t = 0; t < kHolders; ++t) {
    holders.emplace_back([&, t] {
      Print(stdout, "holder %d", t);
      std::unique_lock<std::mutex> held(lock);
      ++started;
      changed.notify_all();
      changed.wait(held, [&] { return finish; });
      held.unlock();
      Print(stdout, "%s", " done\n");
    });
  }
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return started == kHolders; });
  }
  std::thread late([] {
    Print(stdout, "%s", "late ");
    Print(stdout, "%s", "line\n");
  });
  late.join();
  const Lines pieces = tbtest::Messages();
  {
    std::lock_guard<std::mutex> held(lock);
    finish = true;
  }
  changed.notify_all();
  for (std::thread& holder : holders) holder.join();
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(pieces, (Lines{"late ", "line\n"}));
  const Lines all = tbtest::TakeMessages();
  for (int t = 0; t < kHolders; ++t) {
    EXPECT_TRUE(Has(all, "holder " + std::to_string(t) + " done\n")) << t;
  }
}

// Without a handler the VM's text goes at once to the stream it named.
TEST(VmPrintTest, WithoutAHandlerTheTextGoesToTheStreamItself) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(pipes[1], STDOUT_FILENO);
  Print(stdout, "%s", "no line feed yet");
  Print(stdout, "%d\n", 42);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipes[1]);
  char got[64] = {};
  const ssize_t read_bytes = read(pipes[0], got, sizeof(got) - 1);
  close(pipes[0]);
  EXPECT_EQ(std::string(got, read_bytes > 0 ? static_cast<size_t>(read_bytes) : 0),
            "no line feed yet42\n");
}

// The real VM's lines reach the handler whole, and its log files are
// written.
TEST(VmOutputTest, TheVmsLinesReachTheHandler) {
  ScratchDir dir;
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_EQ(Start("-Xlog:gc -Xlog:gc:file=" + (dir / "gc.log")), 1);
  TbSetMessageHandler(nullptr);
  // "[0.012s][info][gc] Using G1\n", as one message.
  const auto is_using_g1 = [](const std::string& m) {
    const std::string end = "s][info][gc] Using G1\n";
    return m.size() > end.size() + 1 && m[0] == '[' &&
           m.compare(m.size() - end.size(), end.size(), end) == 0 &&
           m.find_first_not_of("0123456789.", 1) == m.size() - end.size();
  };
  const Lines messages = tbtest::Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), is_using_g1), 1)
      << ::testing::PrintToString(messages);
  EXPECT_NE(tbtest::ReadFile(dir / "gc.log").find("] Using G1\n"), std::string::npos);
}

// An option the VM refuses: the reason has what it said, the handler got
// it. Given to the VM of the process (no trial), it leaves no VM to be
// created again; tried in a child first, it leaves the process as it was.
struct RefusalCase {
  const char* name;
  const char* options;
  const char* reason;
  bool vm_can_start_later;
};

class RefusedOptionTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedOptionTest, SaysWhatTheVmSaid) {
  TbSetMessageHandler(&tbtest::Collect);
  EXPECT_EQ(Start(GetParam().options), 0);
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(Reason(), GetParam().reason);
  EXPECT_TRUE(Has(tbtest::Messages(), "Unrecognized VM option 'Bogus'\n"))
      << ::testing::PrintToString(tbtest::Messages());
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  EXPECT_EQ(Start(""), GetParam().vm_can_start_later ? 1 : 0) << Reason();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedOptionTest,
    ::testing::Values(
        RefusalCase{"InThisProcess", "-XX:+Bogus -Dtbjava.tryOptions=false",
                    "JNI_CreateJavaVM failed (-6: invalid arguments): Unrecognized VM option "
                    "'Bogus'",
                    false},
        RefusalCase{"InATrial", "-XX:+Bogus",
                    "JNI_CreateJavaVM failed (-6: invalid arguments) when its options were tried "
                    "in a child process: Unrecognized VM option 'Bogus'",
                    true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Options that the VM answers by ending the process while it is created:
// TbInitJava returns 0 with the VM's own words, the process lives, and it
// can still create its VM with other options.
struct DeadlyCase {
  const char* name;
  const char* max_heap;
  const char* options;         // "@FILE@" stands for the file below
  const char* file;            // the content of a file of options, or null
  const char* variable;        // an environment variable set for the start, or null
  const char* value;
  const char* tried_for;       // what the reason names as the cause of the trial
  const char* vm_said;         // what the VM said, at the end of the reason
};

class DeadlyOptionTest : public ::testing::TestWithParam<DeadlyCase> {};

TEST_P(DeadlyOptionTest, FailsWithTheVmsReasonAndTheHostLives) {
  const DeadlyCase& c = GetParam();
  ScratchDir dir;
  std::string options = c.options;
  if (c.file != nullptr) {
    tbtest::WriteFile(dir / "options", c.file);
    options.replace(options.find("@FILE@"), 6, dir / "options");
  }
  if (c.variable != nullptr) setenv(c.variable, c.value, 1);
  TbSetMessageHandler(&tbtest::Collect);
  EXPECT_EQ(Start(options, c.max_heap), 0);
  TbSetMessageHandler(nullptr);
  std::string tried_for = c.tried_for;
  if (c.file != nullptr) tried_for.replace(tried_for.find("@FILE@"), 6, dir / "options");
  const std::string reason = Reason();
  EXPECT_EQ(reason.rfind("the Java VM would end the process with these options (tried in a "
                         "child process first because of " + tried_for + ", the child ended "
                         "with exit code 1): ",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find(c.vm_said), std::string::npos) << reason;
  EXPECT_EQ(TbVmTrialsMade(), 1);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  if (c.variable != nullptr) unsetenv(c.variable);
  ASSERT_EQ(Start(""), 1) << Reason();
  EXPECT_NE(jvm, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Options, DeadlyOptionTest,
    ::testing::Values(
        DeadlyCase{"MinimumHeapAboveMaximum", "-Xmx64m", "-XX:MinHeapSize=512m", nullptr, nullptr,
                   nullptr, "-XX:MinHeapSize=512m",
                   "Error occurred during initialization of VM; Incompatible minimum and maximum "
                   "heap sizes specified"},
        DeadlyCase{"TinyMaxRam", nullptr, "-XX:MaxRAM=1m", nullptr, nullptr, nullptr,
                   "-XX:MaxRAM=1m", "Too small maximum heap"},
        DeadlyCase{"OptionsFile", nullptr, "-XX:VMOptionsFile=@FILE@", "-XX:MaxRAM=1m\n", nullptr,
                   nullptr, "-XX:VMOptionsFile=@FILE@", "Too small maximum heap"},
        DeadlyCase{"FlagsFile", nullptr, "-XX:Flags=@FILE@", "MaxMetaspaceSize=1k\n", nullptr,
                   nullptr, "-XX:Flags=@FILE@", "OutOfMemoryError: Metaspace"},
        DeadlyCase{"JavaOptionsVariable", nullptr, "", nullptr, "_JAVA_OPTIONS",
                   "-XX:MaxMetaspaceSize=1k", "_JAVA_OPTIONS=-XX:MaxMetaspaceSize=1k",
                   "OutOfMemoryError: Metaspace"},
        DeadlyCase{"ToolOptionsVariable", nullptr, "", nullptr, "JAVA_TOOL_OPTIONS",
                   "-XX:MaxRAM=1m", "JAVA_TOOL_OPTIONS=-XX:MaxRAM=1m", "Too small maximum heap"},
        DeadlyCase{"TinyMetaspace", nullptr, "-XX:MaxMetaspaceSize=1k", nullptr, nullptr, nullptr,
                   "-XX:MaxMetaspaceSize=1k", "OutOfMemoryError: Metaspace"},
        DeadlyCase{"MissingAgentLibrary", nullptr, "-agentlib:tbjava_no_such_agent", nullptr,
                   nullptr, nullptr, "-agentlib:tbjava_no_such_agent",
                   "Could not find agent library tbjava_no_such_agent on the library path"},
        DeadlyCase{"MissingJavaAgent", nullptr, "-javaagent:/no/such/agent.jar", nullptr, nullptr,
                   nullptr, "-javaagent:/no/such/agent.jar",
                   "Error opening zip file or JAR manifest missing : /no/such/agent.jar; Error "
                   "occurred during initialization of VM; agent library failed to init: "
                   "instrument"},
        DeadlyCase{"MissingSharedArchive", nullptr,
                   "-Xshare:on -XX:SharedArchiveFile=/no/such/archive.jsa", nullptr, nullptr,
                   nullptr, "-Xshare:on", "Unable to use shared archive"},
        DeadlyCase{"SecurityManagerThatIsNot", nullptr, "-Djava.security.manager=NoSuchManager",
                   nullptr, nullptr, nullptr, "-Djava.security.manager=NoSuchManager",
                   "Could not create SecurityManager"},
        DeadlyCase{"TwoCollectors", nullptr, "-XX:+UseSerialGC -XX:+UseParallelGC", nullptr,
                   nullptr, nullptr, "-XX:+UseParallelGC", "Multiple garbage collectors selected"}),
    [](const ::testing::TestParamInfo<DeadlyCase>& info) { return std::string(info.param.name); });

// Only the options outside the safe list make a trial, and the VM that
// starts after one has them.
TEST(TrialTest, SafeOptionsMakeNoTrial) {
  ASSERT_EQ(Start("-Xss1m -XX:+AlwaysPreTouch -XX:SoftRefLRUPolicyMSPerMB=0 -XX:+UseG1GC "
                  "-Dapp.name=x -Djava.awt.headless=true -Xshare:auto -Xlog:disable",
                  "-Xmx64m"),
            1)
      << Reason();
  EXPECT_EQ(TbVmTrialsMade(), 0);
}

TEST(TrialTest, TheVmAfterATrialHasTheOptions) {
  ASSERT_EQ(Start("-Djdk.tbtest.marker=tried -XX:MaxMetaspaceSize=256m"), 1) << Reason();
  EXPECT_EQ(TbVmTrialsMade(), 1);
  EXPECT_EQ(tbtest::CallStatic(tbtest::Env(), "java/lang/System", "getProperty",
                               "(Ljava/lang/String;)Ljava/lang/String;", {"jdk.tbtest.marker"}),
            "tried");
}

// The child gets the options that the VM of the process would get (but for
// the library's hooks), a debugger agent told not to wait.
TEST(TrialTest, TheChildGetsTheOptionsOfTheVm) {
  ScratchDir dir;
  unsetenv("CLASSPATH");
  setenv("TB_FAKE_JVM_SAYS", "1", 1);
  void* fake = dlopen(TB_FAKE_JVM_LIBRARY, RTLD_NOW);
  ASSERT_NE(fake, nullptr) << dlerror();
  const auto calls = reinterpret_cast<int (*)()>(dlsym(fake, "FakeJvmCalls"));
  TbSetMessageHandler(&tbtest::Collect);
  EXPECT_EQ(TbInitJava(dir.path().c_str(), "-Xms8m", "-Xmx64m", "/opt/jdk", TB_FAKE_JVM_LIBRARY,
                       "-Dx=1 -XX:MaxRAM=1g -agentlib:jdwp=transport=dt_socket,server=y"),
            0);
  TbSetMessageHandler(nullptr);
  // The stand-in of this process was not called: it fails every creation.
  EXPECT_EQ(calls(), 0);
  const std::string install = dir.path() + "/";
  Lines expected;
  for (const std::string& option :
       {BuildClassPathOption(install, "/opt/jdk/lib"), std::string("-Djava.home=/opt/jdk"),
        std::string("-Xrs"), std::string("-Xms8m"), std::string("-Xmx64m"), std::string("-Dx=1"),
        std::string("-XX:MaxRAM=1g"),
        std::string("-agentlib:jdwp=transport=dt_socket,server=y,suspend=n")}) {
    expected.push_back("fake VM option: " + option + "\n");
  }
  EXPECT_EQ(tbtest::Messages(), expected);
  EXPECT_EQ(Reason().rfind("JNI_CreateJavaVM failed (-1: unknown error) when its options were "
                           "tried in a child process: fake VM option: ",
                           0),
            0u)
      << Reason();
  dlclose(fake);
}

// A runtime library that the child cannot open either: the reason is the
// one of this process's own attempt, and the trial says nothing.
TEST(TrialTest, ARuntimeThatCannotBeOpenedFailsAsWithoutATrial) {
  TbSetMessageHandler(&tbtest::Collect);
  EXPECT_EQ(TbInitJava("/opt/x", nullptr, nullptr, nullptr, "/no/such/libjvm.so", "-XX:MaxRAM=1m"),
            0);
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(TbVmTrialsMade(), 1);
  EXPECT_EQ(Reason().rfind("cannot open the Java runtime /no/such/libjvm.so: ", 0), 0u) << Reason();
  EXPECT_EQ(tbtest::Messages(), Lines{});
  EXPECT_EQ(hJvm, nullptr);
}

// A child that has not ended in time is killed and waited for: no verdict,
// and no child left behind.
TEST(TrialTest, AChildThatTakesTooLongIsEnded) {
  const TbVmTrial trial = TbTryVmStart(TB_JVM_LIBRARY, {"-Xrs"}, 1);
  EXPECT_EQ(trial.outcome, TbVmTrial::Outcome::kNotTried);
  EXPECT_EQ(trial.ending, "the child did not finish within 1 ms");
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The helper lies where the library looks for it, in the build tree as in
// an installed one.
TEST(TrialTest, TheHelperLiesBesideTheLibrary) {
  std::string library = TB_LIBRARY_FILE;
  const std::string helper = library.substr(0, library.rfind('/') + 1) + "tbjava/tbjava-vm-trial";
  char resolved_helper[4096], resolved_expected[4096];
  ASSERT_NE(realpath(TbVmTrialHelper().c_str(), resolved_helper), nullptr) << TbVmTrialHelper();
  ASSERT_NE(realpath(helper.c_str(), resolved_expected), nullptr) << helper;
  EXPECT_STREQ(resolved_helper, resolved_expected);
  EXPECT_EQ(access(helper.c_str(), X_OK), 0);
}

// A TbInitJava while the VM runs changes nothing and says which of its
// arguments the running VM does not have.
TEST(SecondInitTest, NamesTheArgumentsThatWereNotApplied) {
  ASSERT_EQ(Start("-Dtbjava.shutdownTimeout=5000", "-Xmx128m"), 1) << Reason();
  const std::string running = tbtest::TestVmOptions() + " -Dtbjava.shutdownTimeout=5000";
  EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, "-Xmx128m", TB_JAVA_HOME, TB_JVM_LIBRARY,
                       running.c_str()),
            1);
  EXPECT_EQ(Reason(), "");
  // Left out, an installation directory is taken as the running VM's.
  EXPECT_EQ(TbInitJava(nullptr, nullptr, "-Xmx128m", TB_JAVA_HOME, TB_JVM_LIBRARY,
                       running.c_str()),
            1);
  EXPECT_EQ(Reason(), "");
  const std::string other = tbtest::TestVmOptions() + " -Dextra=1";
  EXPECT_EQ(TbInitJava("/elsewhere", "-Xms16m", "-Xmx256m", "/other/jdk", "/other/libjvm.so",
                       other.c_str()),
            1);
  EXPECT_EQ(Reason(),
            "a Java VM runs already, and TbInitJava applied none of its arguments; these differ "
            "from the running VM's: the installation directory \"/elsewhere/\" (the running VM's: "
            "\"" TB_BUILD_DIR "\"); the initial heap \"-Xms16m\" (the running VM's: none); the "
            "maximum heap \"-Xmx256m\" (the running VM's: \"-Xmx128m\"); the Java home "
            "\"/other/jdk\" (the running VM's: \"" TB_JAVA_HOME "\"); the runtime library "
            "\"/other/libjvm.so\" (the running VM's: \"" TB_JVM_LIBRARY "\"); the VM options "
            "-Dextra=1, which the running VM was not given; no VM options "
            "-Dtbjava.shutdownTimeout=5000, which the running VM was given");
  EXPECT_EQ(TolbryDirHere, TB_BUILD_DIR);
}

}  // namespace
