// Services that go and come back: their JDBC drivers are their own, their
// jars are taken in a fixed order, and what a destroyed service left behind
// is reported.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::ExitService;
using tbtest::Has;
using tbtest::InitService;
using tbtest::ScratchDir;
using tbtest::ServiceCall;

const std::string kServices = TB_SERVICES_DIR;
const std::string kLeaks = kServices + "/leaks/leaks/";

// The messages of the library, as the host's handler receives them.
using tbtest::Collect;
using tbtest::Messages;

// Drivers registered with the VM's driver manager, whoever registered them
// (its list is private; JNI reads it).
int RegisteredDrivers() {
  JNIEnv* env = tbtest::Env();
  tbtest::Local<jclass> manager(env, env->FindClass("java/sql/DriverManager"));
  jfieldID field =
      env->GetStaticFieldID(manager, "registeredDrivers", "Ljava/util/concurrent/CopyOnWriteArrayList;");
  if (field == nullptr) {
    tbtest::ExpectNoException(env);
    return -1;
  }
  tbtest::Local<jobject> list(env, env->GetStaticObjectField(manager, field));
  tbtest::Local<jclass> list_class(env, env->GetObjectClass(list));
  const int size = env->CallIntMethod(list, env->GetMethodID(list_class, "size", "()I"));
  tbtest::ExpectNoException(env);
  return size;
}

class RedeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TbSetMessageHandler(&Collect);
    ASSERT_TRUE(tbtest::StartTestVm());
  }
};

TEST_F(RedeployTest, ServiceWithItsOwnDriverSurvivesExitAndReinit) {
  const std::string path = kServices + "/jdbc1/jdbc/JdbcService";
  for (int cycle = 0; cycle < 20; ++cycle) {
    ServiceCall init("db", "TB_INIT_SERVICE", path);
    ASSERT_EQ(init.Send(), 1) << "cycle " << cycle << ": " << TbGetLastError();
    EXPECT_TRUE(Has(init, "SetError(connected jdbc:tbtest:init,0,)")) << init.calls.back();
    ServiceCall command("db");
    EXPECT_EQ(command.Send(), 1) << "cycle " << cycle;
    EXPECT_TRUE(Has(command, "SetError(connected jdbc:tbtest:command,0,)"));
    EXPECT_EQ(RegisteredDrivers(), 1);
    ASSERT_EQ(ExitService("db"), 1);
    EXPECT_EQ(RegisteredDrivers(), 0) << "the destroyed service's driver is deregistered";
  }
}

// The driver helper is defined once in each service's loader: its loader and
// classes go with the service, and no class is left behind per redeploy.
TEST_F(RedeployTest, RedeploysOfAServiceWithADriverLeaveNoClassesBehind) {
  const std::string path = kServices + "/jdbc1/jdbc/JdbcService";
  auto loaded_classes = [] {
    return std::atoi(
        tbtest::CallStatic(tbtest::Env(), "tbtest/Probe", "loadedClasses", "()I", {}).c_str());
  };
  auto redeploy = [&] { return InitService("db", path) == 1 && ExitService("db") == 1; };
  ASSERT_TRUE(redeploy());
  const int before = loaded_classes();
  for (int cycle = 0; cycle < 20; ++cycle) ASSERT_TRUE(redeploy()) << cycle;
  EXPECT_LT(loaded_classes() - before, 5);
  EXPECT_EQ(RegisteredDrivers(), 0);
}

TEST_F(RedeployTest, TwoServicesWithTheirOwnDriversWorkSideBySide) {
  ASSERT_EQ(InitService("db1", kServices + "/jdbc1/jdbc/JdbcService"), 1) << TbGetLastError();
  ASSERT_EQ(InitService("db2", kServices + "/jdbc2/jdbc/JdbcService"), 1) << TbGetLastError();
  EXPECT_EQ(RegisteredDrivers(), 2);
  EXPECT_EQ(ServiceCall("db1").Send(), 1);
  EXPECT_EQ(ServiceCall("db2").Send(), 1);
  ASSERT_EQ(ExitService("db1"), 1);
  EXPECT_EQ(RegisteredDrivers(), 1);
  EXPECT_EQ(ServiceCall("db2").Send(), 1) << TbGetLastError();
  ASSERT_EQ(ExitService("db2"), 1);
  EXPECT_EQ(RegisteredDrivers(), 0);
}

// Two jars with different versions of one class: the one whose name sorts
// first wins, whatever order the directory lists them in. Several pairs, so
// that a directory order that happens to agree cannot pass them all.
TEST_F(RedeployTest, JarsBesideALocationAreTakenInNameOrder) {
  const char* pairs[][2] = {{"x.jar", "x.jar.old"}, {"a.jar", "a.jar.bak"}, {"lib.jar", "lib.jar~"},
                            {"app.jar", "app.jar.1"}, {"m.jar", "m.jar_prev"}, {"b.jar", "b.jarx"},
                            {"c.jar", "c.jar.orig"}, {"z.jar", "z.jar.save"}};
  for (const auto& pair : pairs) {
    ScratchDir dir;
    tbtest::WriteFile(dir / pair[0], tbtest::ReadFile(kServices + "/versions/v2.jar"));
    tbtest::WriteFile(dir / pair[1], tbtest::ReadFile(kServices + "/versions/v1.jar"));
    ASSERT_EQ(InitService("red", dir.path() + "/red.Deployed"), 1) << TbGetLastError();
    ServiceCall command("red");
    EXPECT_EQ(command.Send(), 1);
    EXPECT_TRUE(Has(command, "SetError(v2,0,)")) << pair[0] << " before " << pair[1];
    ASSERT_EQ(ExitService("red"), 1);
  }
}

TEST_F(RedeployTest, WhatADestroyedServiceLeftBehindIsReported) {
  const struct {
    const char* service;
    const char* report;  // null: nothing to report
  } cases[] = {
      {"LeavesThread",
       "*** Service \"svc\" (LeavesThread) left behind: thread \"leaky-worker\" is still running "
       "***\n"},
      {"LeavesHook",
       "*** Service \"svc\" (LeavesHook) left behind: shutdown hook \"leaky-hook\" "
       "(java.lang.Thread) is still registered ***\n"},
      {"ReadsItsJar", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(InitService("svc", kLeaks + c.service), 1) << TbGetLastError();
    const size_t before = Messages().size();
    ASSERT_EQ(ExitService("svc"), 1);
    std::vector<std::string> reported = Messages();
    reported.erase(reported.begin(), reported.begin() + static_cast<long>(before));
    if (c.report == nullptr) {
      EXPECT_TRUE(reported.empty()) << c.service << ": " << reported.front();
    } else {
      EXPECT_EQ(reported, std::vector<std::string>{c.report}) << c.service;
    }
  }
  ASSERT_EQ(InitService("svc", kServices + "/plain/Basic"), 1);
  const size_t before = Messages().size();
  ASSERT_EQ(ExitService("svc"), 1);
  EXPECT_EQ(Messages().size(), before) << "a clean service leaves nothing to report";
}

// Every descriptor of the process that names `path`.
int OpenDescriptorsOf(const std::string& path) {
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) ++open;
  }
  return open;
}

TEST_F(RedeployTest, AClosedLoaderLeavesNoJarOpen) {
  ScratchDir dir;
  const std::string jar = dir / "leaks.jar";
  tbtest::WriteFile(jar, tbtest::ReadFile(kServices + "/leaks/leaks.jar"));
  ServiceCall init("svc", "TB_INIT_SERVICE", dir / "leaks/ReadsItsJar");
  ASSERT_EQ(init.Send(), 1) << TbGetLastError();
  EXPECT_TRUE(Has(init, "SetError(read from the jar,0,)"));
  ASSERT_EQ(ExitService("svc"), 1);
  EXPECT_EQ(OpenDescriptorsOf(jar), 0);
}

class LeakCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TbSetMessageHandler(&Collect);
    ASSERT_TRUE(tbtest::StartTestVm("-Dtbjava.checkLeaks=true"));
  }
};

// Waits up to `seconds` for a message that contains `text`.
bool MessageArrives(const std::string& text, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& message : Messages()) {
      if (message.find(text) != std::string::npos) return true;
    }
    TbPause(50000);
  }
  return false;
}

TEST_F(LeakCheckTest, ALoaderThatIsNeverFreedIsReported) {
  ASSERT_EQ(InitService("pinned", kLeaks + "PinsItself"), 1) << TbGetLastError();
  ASSERT_EQ(ExitService("pinned"), 1);
  EXPECT_TRUE(MessageArrives(
      "*** Service \"pinned\" (PinsItself): its class loader was not freed after 5 collections",
      20));
}

TEST_F(LeakCheckTest, ACleanServiceIsNotReported) {
  ASSERT_EQ(InitService("clean", kServices + "/plain/Basic"), 1);
  ASSERT_EQ(ExitService("clean"), 1);
  // The check has run when its thread has gone.
  EXPECT_FALSE(MessageArrives("Service \"clean\"", 4));
}

}  // namespace
