// What destroyed services leave to the JDK and behind them: what is still
// there after the grace period is reported in a form an operator can act on.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/jvm_env.h"
#include "tests/leftover_check.h"
#include "tests/test_host.h"

namespace {

using tbtest::CallStatic;
using tbtest::Env;
using tbtest::ExitService;
using tbtest::ServiceCall;
using tbtest::WaitForLeftoverChecks;

const std::string kLeftovers = std::string(TB_SERVICES_DIR) + "/leftovers/";

std::mutex messages_lock;
std::vector<std::string> messages;
void Collect(const char* text) {
  std::lock_guard<std::mutex> lock(messages_lock);
  messages.push_back(text);
}
// The messages that contain `text`.
std::vector<std::string> MessagesWith(const std::string& text) {
  std::lock_guard<std::mutex> lock(messages_lock);
  std::vector<std::string> found;
  for (const std::string& message : messages) {
    if (message.find(text) != std::string::npos) found.push_back(message);
  }
  return found;
}

// Starts the VM of the test process with `options`, its messages collected.
void StartVm(const std::string& options) {
  TbSetMessageHandler(&Collect);
  ASSERT_TRUE(tbtest::StartTestVm(options));
}

// One init of `service` with the parameter use=`use`, and its exit.
bool InitAndExit(const std::string& service, const std::string& use) {
  ServiceCall init("svc", "TB_INIT_SERVICE", kLeftovers + service);
  init.With("use", use);
  if (init.Send() != 1) {
    ADD_FAILURE() << service << " " << use << ": " << TbGetLastError();
    return false;
  }
  return ExitService("svc") == 1;
}

class ShortGraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartVm("-Dtbjava.leftoverGraceMillis=200"); }
};

// The grace period is the VM's -Dtbjava.leftoverGraceMillis: a thread that
// ends a second after Exit is still running when a grace period of 200 ms
// ends (with the default of 2 s it is not reported: RedeployTest).
TEST_F(ShortGraceTest, AThreadStillRunningWhenTheGracePeriodEndsIsReported) {
  ASSERT_TRUE(InitAndExit("EndsAfterExit", ""));
  WaitForLeftoverChecks();
  EXPECT_EQ(MessagesWith("Service \"svc\""),
            std::vector<std::string>{"*** Service \"svc\" (EndsAfterExit) left behind: thread "
                                     "\"ends-after-exit\" is still running ***\n"});
}

class LongGraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartVm("-Dtbjava.checkLeaks=true -Dtbjava.leftoverGraceMillis=60000"); }
};

// The late check runs on a daemon thread, which the VM's end does not wait for.
TEST_F(LongGraceTest, ShutdownDoesNotWaitForTheLateCheck) {
  ASSERT_TRUE(InitAndExit("EndsAfterExit", ""));
  ASSERT_EQ(CallStatic(Env(), "tbtest/Probe", "liveThreadNamed", "(Ljava/lang/String;)Z",
                       {"tbjava-leftover-check"}),
            "true");
  const auto begin = std::chrono::steady_clock::now();
  TbFreeJava();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(MessagesWith("Service \"svc\""), std::vector<std::string>{});
}

}  // namespace
