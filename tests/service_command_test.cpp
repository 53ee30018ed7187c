// Services driven as a host drives them: TbsCommand with its three system
// commands, direct runs with TbRunMethod, and shutdown.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/calls/entry.h"
#include "bridge/services/env_list.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::TestCommand;
using tbtest::TestInterface;

const std::string kServices = TB_SERVICES_DIR;

using tbtest::Attached;
using tbtest::Has;
using Command = tbtest::ServiceCall;

int Init(const std::string& service, const std::string& path) {
  return tbtest::InitService(service, path);
}
int Exit(const std::string& service) { return tbtest::ExitService(service); }

class ServiceCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }
  void TearDown() override {
    EnvList.RemoveAll();
    EXPECT_EQ(ThreadList.Count(), 0u);
    EXPECT_EQ(TbJavaEnv::Live(), 0);
  }
};

TEST_F(ServiceCommandTest, LifeOfAService) {
  Command init("echo", "TB_INIT_SERVICE", kServices + "/plain/Basic");
  ASSERT_EQ(init.Send(), 1);
  EXPECT_TRUE(Has(init, "SetError(init,0,)"));
  EXPECT_EQ(EnvList.Count(), 1u);

  Command command("echo");
  command.With("x", "5");
  EXPECT_EQ(command.Send(), 1);
  EXPECT_TRUE(Has(command, "Command(ECHO 5,257)"));
  EXPECT_TRUE(Has(command, "SetError(ECHO 5,1,)"));
  EXPECT_FALSE(Attached()) << "the thread leaves detached";
  EXPECT_EQ(ThreadList.Count(), 0u);

  Command failing("echo");
  failing.With("x", "6").With("fail");
  EXPECT_EQ(failing.Send(), 0);

  Command exit("echo", "TB_EXIT_SERVICE");
  EXPECT_EQ(exit.Send(), 1);
  EXPECT_TRUE(Has(exit, "SetError(exit,0,)"));
  EXPECT_EQ(EnvList.Count(), 0u);
  EXPECT_EQ(Command("echo").With("x", "7").Send(), 0) << "absent again";
  EXPECT_EQ(Exit("echo"), 0);
}

TEST_F(ServiceCommandTest, SecondInitChangesNothing) {
  ASSERT_EQ(Init("svc", kServices + "/plain/Basic:Whatever"), 1);
  Command again("svc", "TB_INIT_SERVICE", kServices + "/plain/StaticService");
  EXPECT_EQ(again.Send(), 1);
  EXPECT_FALSE(Has(again, "SetError(init,0,)"));
  Command command("svc");
  command.With("x", "1");
  EXPECT_EQ(command.Send(), 1);
  EXPECT_TRUE(Has(command, "SetError(ECHO 1,1,)")) << "still the first class";
}

TEST_F(ServiceCommandTest, FailingInitAndExit) {
  const struct {
    std::string path;
    bool refuse;
  } refused[] = {
      {"", false},
      {kServices + "/plain/", false},
      {kServices + "/plain/NoSuchClass", false},
      {kServices + "/plain/Throwing", false},
      {kServices + "/plain/NoDefaultConstructor", false},
      {kServices + "/plain/AbstractService", false},
      {kServices + "/plain/Basic", true},
  };
  TbDetachThread();  // the thread that created the VM starts detached too
  for (const auto& c : refused) {
    Command init("bad", "TB_INIT_SERVICE", c.path);
    if (c.refuse) init.With("refuseInit");
    EXPECT_EQ(init.Send(), 0) << c.path;
    EXPECT_EQ(EnvList.Count(), 0u) << c.path;
    EXPECT_FALSE(Attached());
  }
  ASSERT_EQ(Init("keep", kServices + "/plain/Basic"), 1);
  EXPECT_EQ(Command("keep", "TB_EXIT_SERVICE").With("refuseExit").Send(), 0);
  EXPECT_EQ(EnvList.Count(), 1u);
  Command later("keep");
  later.With("x", "still");
  EXPECT_EQ(later.Send(), 1);
  EXPECT_TRUE(Has(later, "SetError(ECHO still,1,)"));
}

TEST_F(ServiceCommandTest, OrdinaryCommandsWhateverTheirClass) {
  Command unknown("nobody");
  unknown.command_class = "SYSTEM";
  unknown.command_name = "SOMETHING_ELSE";
  EXPECT_EQ(unknown.Send(), 0);
  EXPECT_FALSE(Attached());
  EXPECT_TRUE(Has(unknown, "IsCommand(SYSTEM,TB_INIT_SERVICE,4)"));
  EXPECT_TRUE(Has(unknown, "IsCommand(SYSTEM,TB_EXIT_SERVICE,4)"));
  // A system command from another source is an ordinary command too.
  Command elsewhere("nobody", "TB_INIT_SERVICE", kServices + "/plain/Basic");
  elsewhere.command_source = 0;
  EXPECT_EQ(elsewhere.Send(), 0);
  EXPECT_EQ(EnvList.Count(), 0u);
}

TEST_F(ServiceCommandTest, ServiceKinds) {
  const struct {
    const char* path;
    int init_result;
    int command_result;
    const char* reported;
  } cases[] = {
      {"/plain/StaticService", 1, 1, "SetError(static command,0,)"},
      // Its commands could never succeed, so it does not start.
      {"/plain/WrongSignature", 0, 0, nullptr},
      {"/plain/usesLIBRARY", 1, 1, "SetError(helper from jar context=true,0,)"},
      {"/archive/arch.Archived", 1, 1, "SetError(archived,0,)"},
      {"\\plain\\version:ignored", 1, 1, "SetError(plain,0,)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Init("kind", kServices + c.path), c.init_result) << c.path;
    Command command("kind");
    EXPECT_EQ(command.Send(), c.command_result) << c.path;
    if (c.reported) {
      EXPECT_TRUE(Has(command, c.reported)) << c.path;
    }
    EXPECT_EQ(Exit("kind"), c.init_result);
  }
}

TEST_F(ServiceCommandTest, ReentryRunsAnotherServiceOnTheSameThread) {
  ASSERT_EQ(Init("outer", kServices + "/plain/Reentrant"), 1);
  ASSERT_EQ(Init("inner", kServices + "/plain/Basic"), 1);
  Command outer("outer");
  outer.With("x", "outer-x");
  int depth_inside = 0;
  bool attached_after = false;
  outer.run_command = [&](const std::string& line, std::string* output) {
    if (line != "RUN_INNER") return false;
    depth_inside = ThreadList.GetThreadTbIntPtr(nullptr)->depth;
    Command inner("inner");
    inner.With("x", "inner-x");
    const int result = inner.Send();
    attached_after = Attached();
    *output = "inner " + std::to_string(result) + " " +
              (Has(inner, "SetError(ECHO inner-x,1,)") ? "echoed" : "silent");
    return true;
  };
  EXPECT_EQ(outer.Send(), 1);
  EXPECT_EQ(depth_inside, 1);
  EXPECT_TRUE(attached_after);
  EXPECT_TRUE(Has(outer, "SetError(inner 1 echoed then outer-x context=true,0,)"))
      << outer.calls.back();
  EXPECT_FALSE(Attached());
}

TEST_F(ServiceCommandTest, RedeployedArchiveRunsItsNewCode) {
  tbtest::ScratchDir dir;
  const std::string jar = dir / "svc.jar";
  const auto deploy = [&](const char* version) {
    const std::string next = dir / "next.jar";
    tbtest::WriteFile(next, tbtest::ReadFile(kServices + "/versions/" + version + ".jar"));
    ASSERT_EQ(rename(next.c_str(), jar.c_str()), 0);
  };
  for (const char* version : {"v1", "v2", "v1"}) {
    deploy(version);
    ASSERT_EQ(Init("red", dir / "svc/red.Deployed"), 1);
    Command command("red");
    EXPECT_EQ(command.Send(), 1);
    EXPECT_TRUE(Has(command, std::string("SetError(") + version + ",0,)")) << version;
    ASSERT_EQ(Exit("red"), 1);
  }
}

TEST_F(ServiceCommandTest, DirectRuns) {
  const struct {
    std::string spec;
    std::string code;
    int result;
  } cases[] = {
      {kServices + "/plain/MainOnly", "", 1},
      {kServices + "/plain/mainonly:main", "", 1},
      {kServices + "/plain/Returns", "0", 1},
      {kServices + "/plain/Returns", "3", 0},
      {kServices + "/plain/Returns:zero", "", 1},
      {kServices + "/plain/Returns:one", "", 0},
      {kServices + "/plain/Returns:yes", "", 0},
      {kServices + "/plain/Throwing", "", 0},
      {kServices + "/plain/NoSuchClass", "", 0},
      {kServices + "/archive/arch.Archived", "", 1},
      {kServices + "/plain/", "", 0},
  };
  for (const auto& c : cases) {
    TestInterface host;
    host.parameters = {{"p", "v"}, {"code", c.code}};
    EXPECT_EQ(TbRunMethod(c.spec.c_str(), static_cast<TbServiceInterface*>(&host)), c.result)
        << c.spec << " " << c.code;
    EXPECT_FALSE(Attached());
    EXPECT_EQ(ThreadList.Count(), 0u);
    if (c.spec.find("MainOnly") != std::string::npos) {
      EXPECT_TRUE(Has(host, "SetError(ran with v)"));
    }
  }
  TestInterface host;
  EXPECT_EQ(TbRunMethod(nullptr, static_cast<TbServiceInterface*>(&host)), 0);
  EXPECT_EQ(TbRunMethod((kServices + "/plain/MainOnly").c_str(), nullptr), 0);
  EXPECT_EQ(EnvList.Count(), 0u);
}

// Many threads send commands to one service while another thread exits and
// initialises it again and again.
TEST_F(ServiceCommandTest, CommandsRaceWithExitAndInit) {
  constexpr int kThreads = 8;
  constexpr int kCommands = 150;
  ASSERT_EQ(Init("race", kServices + "/plain/Basic"), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, succeeded{0}, cycles{0}, sent{0};
  std::thread churn([&] {
    while (!stop) {
      Exit("race");
      Init("race", kServices + "/plain/Basic");
      ++cycles;
      // Up to 10 ms for a command to find this instance, so that commands
      // run on every machine, however slow (the checkers' builds).
      const int before = succeeded;
      for (int wait = 0; wait < 100 && succeeded == before && !stop; ++wait) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Commands go on until the service was exited and initialised again a
      // few times: refused ones take no time, a slow init may take long.
      for (int i = 0; i < kCommands || (cycles < 3 && i < 100 * kCommands); ++i) {
        const std::string x = std::to_string(t) + "-" + std::to_string(i);
        ++sent;
        Command command("race");
        command.With("x", x);
        if (command.Send() == 1) {
          ++succeeded;
          if (!Has(command, "SetError(ECHO " + x + ",1,)")) ++wrong;
        }
        if (ThreadList.GetThreadTbIntPtr(nullptr) != nullptr) ++wrong;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(cycles, 0);
  std::printf("%d of %d commands ran across %d exits and inits\n", succeeded.load(),
              sent.load(), cycles.load());
  Exit("race");
  EXPECT_EQ(EnvList.Count(), 0u);
  EXPECT_EQ(ThreadList.Count(), 0u);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(tbtest::HostScript::Live(), 0);
}

// A host thread that runs the commands it is handed, one at a time, so that
// what the library keeps of it (its last lookup of a service among them)
// lives from one command to the next.
class CommandThread {
 public:
  CommandThread() : thread_([this] { Loop(); }) {}
  ~CommandThread() {
    Hand(nullptr);
    thread_.join();
  }

  // Hands `command` to the thread; Result() waits for what TbsCommand
  // returned, and Reason() is then the thread's reason.
  void Hand(Command* command) {
    std::lock_guard<std::mutex> lock(mutex_);
    command_ = command;
    handed_ = true;
    done_ = false;
    changed_.notify_all();
  }
  int Result() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return result_;
  }
  int Run(Command* command) {
    Hand(command);
    return Result();
  }
  std::string Reason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
  }

 private:
  void Loop() {
    for (;;) {
      Command* command;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return handed_; });
        handed_ = false;
        command = command_;
      }
      if (command == nullptr) return;
      const int result = command->Send();
      std::lock_guard<std::mutex> lock(mutex_);
      result_ = result;
      reason_ = TbGetLastError();
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Command* command_ = nullptr;  // guarded by mutex_, as the rest
  bool handed_ = false;
  bool done_ = false;
  int result_ = 0;
  std::string reason_;
  std::thread thread_;  // last: it runs Loop
};

// The instance that CallerReport says ran `command`.
std::string InstanceOf(const Command& command) {
  for (const std::string& call : command.calls) {
    if (call.compare(0, 9, "SetError(") != 0) continue;
    const std::string text = call.substr(9, call.rfind(",0,") - 9);
    return text.substr(text.rfind(' ') + 1);
  }
  return "<none>";
}

// A thread keeps its last lookup of a service between commands. An exit on
// another thread, which destroys the service at once, and an init that
// registers a new one under the name (at the same address, often) are seen
// by the thread's next command.
TEST_F(ServiceCommandTest, ThreadsLastLookupSeesExitAndNewInit) {
  const std::string path = kServices + "/plain/CallerReport";
  ASSERT_EQ(Init("kept", path), 1);
  CommandThread other;
  for (int round = 0; round < 5; ++round) {
    Command before("kept");
    ASSERT_EQ(other.Run(&before), 1) << other.Reason();
    ASSERT_EQ(Exit("kept"), 1);
    EXPECT_EQ(TbJavaEnv::Live(), 0) << "no call holds the service";
    Command gone("kept");
    EXPECT_EQ(other.Run(&gone), 0);
    EXPECT_EQ(other.Reason(), "no service named \"kept\"");
    ASSERT_EQ(Init("kept", path), 1);
    Command mine("kept");
    ASSERT_EQ(mine.Send(), 1) << TbGetLastError();
    Command after("kept");
    ASSERT_EQ(other.Run(&after), 1) << other.Reason();
    EXPECT_EQ(InstanceOf(after), InstanceOf(mine)) << "the new service ran, in round " << round;
    EXPECT_NE(InstanceOf(after), InstanceOf(before));
  }
}

// A command that found its service through the thread's last lookup keeps
// it alive while an exit on another thread removes it, and the thread's next
// command finds it gone.
TEST_F(ServiceCommandTest, CommandOfTheLastLookupKeepsItsServiceThroughAnExit) {
  ASSERT_EQ(Init("held", kServices + "/plain/Basic"), 1);
  CommandThread other;
  Command warm("held");
  warm.With("x", "1");
  ASSERT_EQ(other.Run(&warm), 1) << other.Reason();
  std::promise<void> inside, exited;
  std::future<void> exit_done = exited.get_future();
  Command held("held");
  held.With("x", "2");
  held.run_command = [&](const std::string&, std::string* output) {
    *output = "answered";
    inside.set_value();
    exit_done.wait();
    return true;
  };
  other.Hand(&held);
  inside.get_future().wait();
  EXPECT_EQ(Exit("held"), 1);
  EXPECT_EQ(TbJavaEnv::Live(), 1) << "the command in flight holds its service";
  exited.set_value();
  EXPECT_EQ(other.Result(), 1) << other.Reason();
  EXPECT_TRUE(Has(held, "SetError(answered,1,)"));
  EXPECT_EQ(TbJavaEnv::Live(), 0) << "destroyed as the command let go";
  Command after("held");
  after.With("x", "3");
  EXPECT_EQ(other.Run(&after), 0);
  EXPECT_EQ(other.Reason(), "no service named \"held\"");
}

// Names of every length that matters to how a name is read and kept: around
// the words of a comparison, the longest name a thread keeps, and the names
// that fit the library's buffer on the stack. Names that differ only in
// their last byte, or are one byte shorter, are other services.
TEST_F(ServiceCommandTest, NamesOfEveryLengthFindTheirOwnService) {
  const std::string path = kServices + "/plain/CallerReport";
  for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 117, 118,
                        119, 127, 128, 129, 300}) {
    const std::string stem(length - 1, 'n');
    const std::string a = stem + "a", b = stem + "b";
    ASSERT_EQ(Init(a, path), 1) << length << ": " << TbGetLastError();
    ASSERT_EQ(Init(b, path), 1) << length << ": " << TbGetLastError();
    std::string instance_a, instance_b;
    for (int i = 0; i < 2; ++i) {
      Command to_a(a), to_b(b);
      ASSERT_EQ(to_a.Send(), 1) << length;
      ASSERT_EQ(to_b.Send(), 1) << length;
      if (i == 0) {
        instance_a = InstanceOf(to_a);
        instance_b = InstanceOf(to_b);
        EXPECT_NE(instance_a, instance_b) << length;
      }
      EXPECT_EQ(InstanceOf(to_a), instance_a) << length;
      EXPECT_EQ(InstanceOf(to_b), instance_b) << length;
      EXPECT_EQ(Command(a).Send(), 1) << "the same name again, length " << length;
      if (length > 1) {
        EXPECT_EQ(Command(stem).Send(), 0) << "a shorter name, length " << length;
        EXPECT_EQ(TbGetLastError(), "no service named \"" + stem + "\"");
      }
    }
    EXPECT_EQ(Exit(a), 1);
    EXPECT_EQ(Command(a).Send(), 0) << length;
    EXPECT_EQ(Command(b).Send(), 1) << length;
    EXPECT_EQ(Exit(b), 1);
  }
}

// A host that announces a service name of any size: sizes that cannot be
// sound fail the command before anything is allocated or asked.
TEST_F(ServiceCommandTest, UnsoundNameSizesFailTheCommand) {
  struct Announcing : tbtest::ServiceCall {
    explicit Announcing(int size) : ServiceCall("svc"), size_(size) {}
    bool GetParameter(const char* name, char* buffer, int size, int* needed) override {
      if (std::string(name) != "TB_JAVA_SERVICE_NAME") {
        return ServiceCall::GetParameter(name, buffer, size, needed);
      }
      calls.push_back("GetParameter(" + std::to_string(size) + ")");
      if (needed != nullptr) *needed = size_;
      if (buffer != nullptr && size > 0) buffer[0] = '\0';
      return true;
    }
    int size_;
  };
  for (int size : {-1, -2147483647 - 1, 65537, 2147483647 - 20, 2147483647}) {
    Announcing command(size);
    EXPECT_EQ(command.Send(), 0) << size;
    EXPECT_EQ(command.calls, std::vector<std::string>{"GetParameter(0)"}) << size;
  }
  // The largest sound size still reaches the handlers.
  Announcing largest(65536);
  EXPECT_EQ(largest.Send(), 0);
  EXPECT_TRUE(Has(largest, "GetParameter(65546)"));
  EXPECT_TRUE(Has(largest, "IsCommand(SYSTEM,TB_INIT_SERVICE,4)"));
}

TEST(ServiceShutdownTest, ShutdownDestroysServicesWithoutExit) {
  ASSERT_TRUE(tbtest::StartTestVm());
  ASSERT_EQ(Init("a", kServices + "/plain/Basic"), 1);
  ASSERT_EQ(Init("b", kServices + "/plain/StaticService"), 1);
  EXPECT_EQ(TbJavaEnv::Live(), 2);
  TbFreeJava();
  EXPECT_EQ(EnvList.Count(), 0u);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(Command("a").Send(), 0);
}

TEST(ServiceWithoutVmTest, EveryEntryFailsWithoutAVm) {
  ASSERT_EQ(jvm, nullptr);
  EXPECT_EQ(Init("a", kServices + "/plain/Basic"), 0);
  EXPECT_EQ(Command("a").Send(), 0);
  EXPECT_EQ(Exit("a"), 0);
  TestInterface host;
  EXPECT_EQ(TbRunMethod((kServices + "/plain/MainOnly").c_str(), static_cast<TbServiceInterface*>(&host)), 0);
  EXPECT_EQ(TbsCommand(nullptr), 0);
  TbJavaEnv service;
  EXPECT_EQ(service.LoadClass(kServices + "/plain/", "Basic"), 0);
  EXPECT_EQ(service.RunMethod("Init", true), 0);
}

}  // namespace
