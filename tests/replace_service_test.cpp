// TbReplaceService: a new instance is initialised before it is registered,
// registered in one step, and the old one exits only once the calls inside
// it have returned; a new instance that fails leaves the old one serving.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services/java_env.h"
#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::Has;
using tbtest::ScratchDir;
using tbtest::ServiceCall;

const std::string kServices = TB_SERVICES_DIR;
const std::string kSwapped = kServices + "/plain/Swapped";

// The command object of a replacement of `service` by version `version`
// of the class at `path`.
struct Replacement : ServiceCall {
  Replacement(const std::string& service, const std::string& path, const std::string& version)
      : ServiceCall(service, "", path) {
    With("version", version);
  }
};

int Replace(ServiceCall& call, int drain_ms = -1) { return TbReplaceService(&call, drain_ms); }

// The version that an ordinary command finds under `service` ("" when the
// command failed), from the error text the service sets.
std::string VersionOf(const std::string& service) {
  ServiceCall command(service);
  if (command.Send() != 1) return "";
  for (const std::string& call : command.calls) {
    if (call.compare(0, 9, "SetError(") == 0) return call.substr(9, call.find(',') - 9);
  }
  return "";
}

bool HasMessage(const std::string& part) {
  for (const std::string& message : tbtest::Messages()) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

// A command of "svc" that runs on a thread of its own and waits inside the
// service until Release().
class HeldCommand {
 public:
  HeldCommand() {
    thread_ = std::thread([this] {
      ServiceCall command("svc");
      command.With("wait", release_);
      result_ = command.Send();
    });
    // Inside the instance by then: a command's way in takes microseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~HeldCommand() { Release(); }
  // Lets the command return and waits for it; its result.
  int Release() {
    if (thread_.joinable()) {
      tbtest::WriteFile(release_, "");
      thread_.join();
    }
    return result_.load();
  }
  int result() const { return result_.load(); }  // -1 while it runs

 private:
  ScratchDir dir_;
  const std::string release_ = dir_ / "release";
  std::atomic<int> result_{-1};
  std::thread thread_;
};

class ReplaceServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TbSetMessageHandler(&tbtest::Collect);
    ASSERT_TRUE(tbtest::StartTestVm());
  }
  void TearDown() override { tbtest::ExitService("svc"); }

  static void Start(const std::string& version) {
    ServiceCall init("svc", "TB_INIT_SERVICE", kSwapped);
    init.With("version", version);
    ASSERT_EQ(init.Send(), 1) << TbGetLastError();
  }
};

TEST_F(ReplaceServiceTest, NewInstanceServesAndOldOneExitsWithTheCommandObjectCurrent) {
  Start("1");
  ASSERT_EQ(VersionOf("svc"), "1");
  Replacement replace("svc", kSwapped, "2");
  ASSERT_EQ(Replace(replace), 1) << TbGetLastError();
  EXPECT_STREQ(TbGetLastError(), "");
  EXPECT_EQ(VersionOf("svc"), "2");
  // Init of the new instance, then Exit of the old one, both through the
  // replacement's command object, in that order.
  std::vector<std::string> set_errors;
  for (const std::string& call : replace.calls) {
    if (call.compare(0, 9, "SetError(") == 0) set_errors.push_back(call);
  }
  EXPECT_EQ(set_errors, (std::vector<std::string>{"SetError(init 2,0,)",
                                                   "SetError(exit 1 with 0 in flight,0,)"}));
}

TEST_F(ReplaceServiceTest, WithoutAServiceUnderTheNameItInitialisesOne) {
  Replacement replace("svc", kSwapped, "1");
  ASSERT_EQ(Replace(replace), 1) << TbGetLastError();
  EXPECT_EQ(VersionOf("svc"), "1");
  EXPECT_FALSE(Has(replace, "SetError(exit ?,0,)"));
}

// Every way the new instance can fail leaves the old one registered and
// untouched: it was never asked to exit.
TEST_F(ReplaceServiceTest, FailingNewInstanceLeavesTheOldOneServing) {
  struct Case {
    const char* what;
    std::string path;
    bool fail_init;
    const char* reason_part;
  } cases[] = {
      {"Init returns false", kSwapped, true, "Init"},
      {"class missing", kServices + "/plain/NoSuchClass", false, "NoSuchClass"},
      {"no class in the path", kServices + "/plain/", false, "names no class"},
      {"empty path", "", false, "TB_JAVA_SERVICE_PATH is empty"},
      {"constructor throws", kServices + "/plain/ThrowingConstructor", false,
       "ThrowingConstructor"},
  };
  Start("1");
  const int live = TbJavaEnv::Live();
  for (const Case& c : cases) {
    Replacement replace("svc", c.path, "2");
    if (c.fail_init) replace.With("fail");
    EXPECT_EQ(Replace(replace), 0) << c.what;
    EXPECT_NE(std::string(TbGetLastError()).find(c.reason_part), std::string::npos)
        << c.what << ": " << TbGetLastError();
    EXPECT_EQ(VersionOf("svc"), "1") << c.what;
    EXPECT_FALSE(Has(replace, "SetError(exit 1 with 0 in flight,0,)")) << c.what;
    EXPECT_EQ(TbJavaEnv::Live(), live) << c.what << ": the failed instance is destroyed";
  }
}

// A command that found the old instance runs on in it after the new one is
// registered, and the old instance's Exit waits for it.
TEST_F(ReplaceServiceTest, OldInstanceExitsOnlyOnceTheCommandInsideItReturned) {
  Start("1");
  HeldCommand held;
  Replacement replace("svc", kSwapped, "2");
  std::atomic<int> replaced{-1};
  std::thread replacer([&] { replaced = Replace(replace); });
  // The new instance serves while the old one still runs its command.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (VersionOf("svc") != "2" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(VersionOf("svc"), "2");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(replaced.load(), -1) << "the replacement waits for the command in the old instance";
  EXPECT_EQ(held.result(), -1);
  EXPECT_EQ(held.Release(), 1);
  replacer.join();
  EXPECT_EQ(replaced.load(), 1);
  EXPECT_TRUE(Has(replace, "SetError(exit 1 with 0 in flight,0,)"));
}

// A command still inside the old instance when the wait is up keeps it alive
// until it returns; the old instance is then destroyed without its Exit.
TEST_F(ReplaceServiceTest, WaitThatRunsOutLeavesTheOldInstanceToItsLastCall) {
  Start("1");
  HeldCommand held;
  const int live = TbJavaEnv::Live();
  Replacement replace("svc", kSwapped, "2");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Replace(replace, 150), 1) << TbGetLastError();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
  EXPECT_TRUE(HasMessage("still ran calls after 150 ms"));
  EXPECT_FALSE(Has(replace, "SetError(exit 1 with 1 in flight,0,)"));
  EXPECT_EQ(TbJavaEnv::Live(), live + 1) << "the old instance lives while its command runs";
  EXPECT_EQ(held.Release(), 1);
  EXPECT_EQ(TbJavaEnv::Live(), live) << "destroyed as its last call returned";
}

TEST_F(ReplaceServiceTest, FailingExitOfTheOldInstanceIsReportedAndTheNewOneServes) {
  ServiceCall init("svc", "TB_INIT_SERVICE", kSwapped);
  init.With("version", "1").With("failexit");
  ASSERT_EQ(init.Send(), 1) << TbGetLastError();
  const int live = TbJavaEnv::Live();
  Replacement replace("svc", kSwapped, "2");
  EXPECT_EQ(Replace(replace), 1);
  EXPECT_EQ(VersionOf("svc"), "2");
  EXPECT_TRUE(HasMessage("The Exit of the replaced instance of the service \"svc\" failed"));
  EXPECT_EQ(TbJavaEnv::Live(), live);
}

// From a host callback of a command that runs in the instance, the
// replacement would wait for its own caller.
TEST_F(ReplaceServiceTest, ReplacementFromInsideTheOldInstanceFailsAndChangesNothing) {
  Start("1");
  Replacement replace("svc", kSwapped, "2");
  int inner = -1;
  std::string inner_reason;
  ServiceCall command("svc");
  command.With("host", "REPLACE");
  command.run_command = [&](const std::string&, std::string*) {
    inner = Replace(replace);
    inner_reason = TbGetLastError();
    return true;
  };
  EXPECT_EQ(command.Send(), 1) << TbGetLastError();
  EXPECT_EQ(inner, 0);
  EXPECT_NE(inner_reason.find("from inside a call of the instance"), std::string::npos)
      << inner_reason;
  EXPECT_FALSE(Has(replace, "SetError(init 2,0,)")) << "nothing was loaded";
  EXPECT_EQ(VersionOf("svc"), "1");
}

// Commands on several threads while the service is replaced again and
// again: every one finds an instance whose Init has returned, none fails,
// and each old instance exits with no command inside it.
TEST_F(ReplaceServiceTest, CommandsInFlightDuringReplacementsAllSucceed) {
  Start("0");
  constexpr int kThreads = 6;
  constexpr int kReplacements = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, sent{0};
  std::vector<std::set<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        const std::string version = VersionOf("svc");
        ++sent;
        if (version.empty() || version.compare(0, 7, "unready") == 0) {
          ++failed;
        } else {
          seen[t].insert(version);
        }
      }
    });
  }
  std::vector<std::string> exits;
  for (int r = 1; r <= kReplacements; ++r) {
    Replacement replace("svc", kSwapped, std::to_string(r));
    ASSERT_EQ(Replace(replace), 1) << r << ": " << TbGetLastError();
    for (const std::string& call : replace.calls) {
      if (call.compare(0, 14, "SetError(exit ") == 0) exits.push_back(call);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0) << "of " << sent.load();
  ASSERT_EQ(exits.size(), static_cast<size_t>(kReplacements));
  for (int r = 0; r < kReplacements; ++r) {
    EXPECT_EQ(exits[r], "SetError(exit " + std::to_string(r) + " with 0 in flight,0,)");
  }
  std::set<std::string> all;
  for (const auto& versions : seen) all.insert(versions.begin(), versions.end());
  EXPECT_GT(all.size(), 2u) << "the commands saw the replacements";
  EXPECT_EQ(VersionOf("svc"), std::to_string(kReplacements));
}

}  // namespace
