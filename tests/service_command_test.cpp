// Services driven as a host drives them: TbsCommand with its three system
// commands, direct runs with TbRunMethod, and shutdown.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
    int command_result;
    const char* reported;
  } cases[] = {
      {"/plain/StaticService", 1, "SetError(static command,0,)"},
      {"/plain/WrongSignature", 0, nullptr},
      {"/plain/usesLIBRARY", 1, "SetError(helper from jar context=true,0,)"},
      {"/archive/arch.Archived", 1, "SetError(archived,0,)"},
      {"\\plain\\version:ignored", 1, "SetError(plain,0,)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Init("kind", kServices + c.path), 1) << c.path;
    Command command("kind");
    EXPECT_EQ(command.Send(), c.command_result) << c.path;
    if (c.reported) {
      EXPECT_TRUE(Has(command, c.reported)) << c.path;
    }
    EXPECT_EQ(Exit("kind"), 1);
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
  std::atomic<int> wrong{0}, succeeded{0}, cycles{0};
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
      for (int i = 0; i < kCommands; ++i) {
        const std::string x = std::to_string(t) + "-" + std::to_string(i);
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
              kThreads * kCommands, cycles.load());
  Exit("race");
  EXPECT_EQ(EnvList.Count(), 0u);
  EXPECT_EQ(ThreadList.Count(), 0u);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(tbtest::HostScript::Live(), 0);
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
