// What destroyed services leave to the JDK and behind them: the JDK's own
// threads, singletons and caches let go of a service's loader, and what is
// still there after the grace period is reported in a form an operator can
// act on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "bridge/base/jni_refs.h"
#include "bridge/services/env_list.h"
#include "bridge/services/java_env.h"
#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/leftover_check.h"
#include "tests/message_log.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::CallStatic;
using tbtest::Env;
using tbtest::ExitService;
using tbtest::ServiceCall;
using tbtest::WaitForLeftoverChecks;

const std::string kLeftovers = std::string(TB_SERVICES_DIR) + "/leftovers/";

// The messages that contain `text`.
std::vector<std::string> MessagesWith(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& message : tbtest::Messages()) {
    if (message.find(text) != std::string::npos) found.push_back(message);
  }
  return found;
}

// A weak reference to the class loader of the initialised service `name`.
jweak LoaderOf(const std::string& name) {
  TbJavaEnv* service = EnvList.GetJavaEnv(name);
  return service == nullptr ? nullptr : Env()->NewWeakGlobalRef(service->classLoader);
}

// How many of `loaders` a few collections leave; the references are freed.
int LoadersLeft(const std::vector<jweak>& loaders) {
  JNIEnv* env = Env();
  int left = 0;
  for (int round = 0; round < 5; ++round) {
    CallStatic(env, "java/lang/System", "gc", "()V", {});
    left = 0;
    for (jweak loader : loaders) left += env->IsSameObject(loader, nullptr) ? 0 : 1;
    if (left == 0) break;
    TbPause(100000);
  }
  for (jweak loader : loaders) env->DeleteWeakGlobalRef(loader);
  return left;
}

// Starts the VM of the test process with `options`, its messages collected.
void StartVm(const std::string& options) {
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_TRUE(tbtest::StartTestVm(options));
}

// One init of `service` with the parameter use=`use`, and its exit.
bool InitAndExit(const std::string& service, const std::string& use, jweak* loader) {
  ServiceCall init("svc", "TB_INIT_SERVICE", kLeftovers + service);
  init.With("use", use);
  if (init.Send() != 1) {
    ADD_FAILURE() << service << " " << use << ": " << TbGetLastError();
    return false;
  }
  if (loader != nullptr) *loader = LoaderOf("svc");
  return ExitService("svc") == 1;
}

// The VM of these tests keeps its preferences in a directory of its own.
tbtest::ScratchDir* preferences = nullptr;

class JdkFacilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    preferences = new tbtest::ScratchDir;
    // What is reported after the grace period does not matter here.
    StartVm("-Dtbjava.checkLeaks=true -Dtbjava.leftoverGraceMillis=200 -Djava.awt.headless=true "
            "-Djava.util.prefs.userRoot=" + preferences->path());
  }
  static void TearDownTestSuite() {
    delete preferences;
    preferences = nullptr;
  }
};

// A facility of the JDK that starts a thread or notes a loader when a service
// uses it first keeps none of the service's loader once it is destroyed; what
// the library had to reset is reported. The process reaper's threads are given
// the system loader as they are made, and the driver manager is initialised
// before any service runs; the preferences' timer, Swing's timer thread, AWT's
// application context and event queue, and ImageIO's registry are reset when
// the service goes. A JDK thread that ends within the grace period is reset
// but not reported.
TEST_F(JdkFacilityTest, NoneKeepsADestroyedServicesLoader) {
  const std::string left = "*** Service \"svc\" (UsesJdk) left behind: ";
  // What this JDK gives a hold on the loader to: JDK 17 gives a thread made
  // without inherited thread-local values (the preferences' shutdown hook,
  // Swing's timer thread) its maker's context loader, and ImageIO's registry
  // notes access-control contexts; later JDKs do neither, and there is nothing
  // to reset there. Their threads that do take it are reset on every JDK.
  const bool inherits = CallStatic(Env(), "tbtest/Probe", "threadsWithoutInheritedLocalsTakeTheContextLoader",
                                   "()Z", {}) == "true";
  const bool contexts = CallStatic(Env(), "tbtest/Probe", "imageIOKeepsAccessContexts", "()Z", {}) == "true";
  const auto only = [](bool jdk_holds, const std::string& line) {
    return jdk_holds ? std::vector<std::string>{line} : std::vector<std::string>{};
  };
  const auto join = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const struct {
    const char* use;
    std::vector<std::string> reported;  // what is reported
    int loaders_left = 0;
  } cases[] = {
      {"process", {}},
      {"drivers", {}},
      {"logging", {}},
      // A thread's reset is reported after the grace period, when it still runs.
      {"preferences",
       join(only(inherits, left + "the JDK's shutdown hook \"Sync Timer Thread\" held its class loader "
                                  "as context loader; reset to the system class loader ***\n"),
            {left + "the JDK's thread \"Timer-0\" held its class loader as context loader; reset to "
                    "the system class loader ***\n"})},
      {"swing-timer",
       join({left + "the JDK's AWT application context held its class loader; reset to the system "
                    "class loader ***\n",
             left + "the JDK's AWT event queue held its class loader; reset to the system class "
                    "loader ***\n"},
            only(inherits, left + "the JDK's thread \"TimerQueue\" held its class loader as context "
                                  "loader; reset to the system class loader ***\n"))},
      {"imageio",
       only(contexts,
            left + "the JDK's ImageIO registry held its class loader in the access-control contexts of ")},
      // Reset at once, and not reported, since it ended within the grace period.
      {"ending-jdk-thread", {}},
      // Neither is a pool's thread that a task through ServiceExecutors had
      // when the service went, and that ended its task since.
      {"task-ending-after-exit", {}},
      // One whose task goes on is reported; the task keeps the loader (last,
      // as it stays).
      {"task-running-after-exit",
       {left + "the JDK's thread \"pool-worker\" still runs a task given to ServiceExecutors while "
               "the service ran; its context loader was reset to the system class loader ***\n",
        "*** Service \"svc\" (UsesJdk): its class loader was not freed after 5 collections; "
        "something outside the service still reaches it: a local variable of "
        "com.ardenwick.tolbry.ServiceExecutors.runWith in thread \"pool-worker\""},
       1},
  };
  for (const auto& c : cases) {
    tbtest::TakeMessages();
    jweak loader = nullptr;
    if (!InitAndExit("UsesJdk", c.use, &loader)) continue;
    WaitForLeftoverChecks();
    // What is reset at once and what after the grace period may come in
    // either order on a slow run: each expected line matches one reported.
    std::vector<std::string> reported = MessagesWith("Service \"svc\"");
    EXPECT_EQ(reported.size(), c.reported.size()) << c.use << ": " << ::testing::PrintToString(reported);
    for (const std::string& expected : c.reported) {
      const auto found = std::find_if(reported.begin(), reported.end(), [&](const std::string& line) {
        return line.compare(0, expected.size(), expected) == 0;
      });
      if (found == reported.end()) {
        ADD_FAILURE() << c.use << ": nothing reported begins " << expected;
        continue;
      }
      reported.erase(found);
    }
    EXPECT_EQ(LoadersLeft({loader}), c.loaders_left) << c.use;
  }
}

// The JDK's facilities are prepared beside the rest of the start, and no
// code of a service runs before they are: TbInitJava returns while the
// driver manager still initialises a driver that the VM's jdbc.drivers
// names (tbtest.SlowStart, which waits to be let go), a service's
// TB_INIT_SERVICE waits for it, and the service's first code (its static
// initialiser) finds the driver done.
TEST(JdkPreparationTest, GoesOnBesideTheStartAndEndsBeforeAnyServiceCode) {
  {
    tbtest::Watchdog watchdog("TbInitJava while a driver of the class path initialises", 20);
    TbSetMessageHandler(&tbtest::Collect);
    ASSERT_TRUE(tbtest::StartTestVm("-Djdbc.drivers=tbtest.SlowStart"));
  }
  std::future<std::string> init = std::async(std::launch::async, [] {
    ServiceCall call("first", "TB_INIT_SERVICE", kLeftovers + "PreparedFirst");
    return call.Send() == 1 ? std::string("initialised") : std::string("failed: ") + TbGetLastError();
  });
  EXPECT_EQ(init.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the service's init did not wait for the driver manager";
  CallStatic(Env(), "java/lang/System", "setProperty",
             "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
             {"tbtest.slowDriver.release", "true"});
  EXPECT_EQ(init.get(), "initialised");
  EXPECT_EQ(ExitService("first"), 1);
}

class JdkCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartVm("-Dtbjava.leftoverGraceMillis=200"); }
};

// The JDK's caches of what it learnt about a service's classes hold them
// through soft references, which collections clear only when memory runs
// short; the library empties them when the service goes, so that no
// redeploy leaves a loader behind.
TEST_F(JdkCacheTest, RedeploysOfAServiceThatFillsThemLeaveNoLoaderBehind) {
  const struct {
    const char* use;
    int rounds;
  } cases[] = {
      {"beans", 50},          // java.beans introspection of a bean of its own
      {"beans-on-own-threads", 20},  // the same on threads of a group that has ended
      {"bundle", 20},         // a resource bundle of its own
      {"serialization", 20},  // ObjectStreamClass's description of its class
  };
  for (const auto& c : cases) {
    std::vector<jweak> loaders;
    for (int round = 0; round < c.rounds; ++round) {
      jweak loader = nullptr;
      ASSERT_TRUE(InitAndExit("Introspects", c.use, &loader)) << c.use << " round " << round;
      loaders.push_back(loader);
    }
    EXPECT_EQ(LoadersLeft(loaders), 0) << c.use << ": of " << c.rounds;
  }
  WaitForLeftoverChecks();
  EXPECT_EQ(MessagesWith("Service \"svc\""), std::vector<std::string>{});
}

class ShortGraceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartVm("-Dtbjava.leftoverGraceMillis=200"); }
};

// The grace period is the VM's -Dtbjava.leftoverGraceMillis: a thread that
// ends a second after Exit is still running when a grace period of 200 ms
// ends (with the default of 2 s it is not reported: RedeployTest).
TEST_F(ShortGraceTest, AThreadStillRunningWhenTheGracePeriodEndsIsReported) {
  // The thread lingers a minute here, so that a slow run's late check still
  // finds it.
  ASSERT_TRUE(InitAndExit("EndsAfterExit", "long", nullptr));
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
  ASSERT_TRUE(InitAndExit("EndsAfterExit", "", nullptr));
  ASSERT_EQ(CallStatic(Env(), "tbtest/Probe", "liveThreadNamed", "(Ljava/lang/String;)Z",
                       {"tbjava-leftover-check"}),
            "true");
  const auto begin = std::chrono::steady_clock::now();
  TbFreeJava();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(MessagesWith("Service \"svc\""), std::vector<std::string>{});
}

}  // namespace
