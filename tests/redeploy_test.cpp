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
#include "tests/leftover_check.h"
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
const std::string kLeaksJar = kServices + "/leaks/leaks.jar";
const std::string kLeftovers = kServices + "/leftovers/";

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

// Threads, shutdown hooks and files are reported when they are still there
// after the grace period (2 s by default), which the destroying call does not
// wait for; a thread that ends a moment after Exit is not reported.
TEST_F(RedeployTest, WhatADestroyedServiceLeftBehindIsReported) {
  const struct {
    std::string path;
    std::string report;  // "": nothing to report
    bool whole;          // false: the report begins so (a descriptor's number follows)
  } cases[] = {
      {kLeaks + "LeavesThread",
       "*** Service \"svc\" (LeavesThread) left behind: thread \"leaky-worker\" is still running "
       "***\n",
       true},
      {kLeaks + "LeavesHook",
       "*** Service \"svc\" (LeavesHook) left behind: shutdown hook \"leaky-hook\" "
       "(java.lang.Thread running a lambda of LeavesHook from " + kLeaksJar + ") is still registered ***\n",
       true},
      {kLeaks + "LeavesFlushHook",
       "*** Service \"svc\" (LeavesFlushHook) left behind: shutdown hook \"flush-hook\" "
       "(java.lang.Thread running LeavesFlushHook$Flush from " + kLeaksJar + ") is still registered ***\n",
       true},
      {kLeaks + "ReadsItsJar", "", true},
      {kLeftovers + "EndsAfterExit", "", true},
      {kLeftovers + "LeavesFileOpen",
       "*** Service \"svc\" (LeavesFileOpen) left behind: the file " + kLeftovers +
           "left-open.log is still open (descriptor ",
       false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(InitService("svc", c.path), 1) << TbGetLastError();
    const size_t before = Messages().size();
    const auto exit_began = std::chrono::steady_clock::now();
    ASSERT_EQ(ExitService("svc"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - exit_began, std::chrono::seconds(1)) << c.path;
    tbtest::WaitForLeftoverChecks();
    std::vector<std::string> reported = Messages();
    reported.erase(reported.begin(), reported.begin() + static_cast<long>(before));
    if (c.report.empty()) {
      EXPECT_TRUE(reported.empty()) << c.path << ": " << reported.front();
    } else if (c.whole) {
      EXPECT_EQ(reported, std::vector<std::string>{c.report}) << c.path;
    } else {
      ASSERT_EQ(reported.size(), 1u) << c.path;
      EXPECT_EQ(reported[0].compare(0, c.report.size(), c.report), 0) << reported[0];
    }
  }
  ASSERT_EQ(InitService("svc", kServices + "/plain/Basic"), 1);
  const size_t before = Messages().size();
  ASSERT_EQ(ExitService("svc"), 1);
  tbtest::WaitForLeftoverChecks();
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

// With the path from a GC root to the loader, up to the first object of the
// service on it.
TEST_F(LeakCheckTest, ALoaderThatIsNeverFreedIsReported) {
  const std::string not_freed =
      ": its class loader was not freed after 5 collections; something outside the service still "
      "reaches it: ";
  const struct {
    std::string name;
    std::string path;
    std::string begins;  // the path from the root
    std::string ends;
  } cases[] = {
      // Two ways from Probe: its list of kept objects, and a loader that it
      // made during the service's Init, whose access-control context holds
      // the service's classes.
      {"pinned", kLeaks + "PinsItself", "static field tbtest.Probe.", " ***\n"},
      {"property", kLeftovers + "PinsInSystemProperties",
       "static field java.lang.System.props -> java.util.Properties.map -> ",
       "= an instance of PinsInSystemProperties ***\n"},
      {"threaded", kLeaks + "LeavesThread", "thread \"leaky-worker\" -> ",
       "java.lang.Thread.contextClassLoader = the class loader ***\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(InitService(c.name, c.path), 1) << TbGetLastError();
    ASSERT_EQ(ExitService(c.name), 1);
  }
  tbtest::WaitForLeftoverChecks();
  for (const auto& c : cases) {
    const std::string label = "*** Service \"" + c.name + "\" (" + c.path.substr(c.path.rfind('/') + 1) + ")";
    std::vector<std::string> reports;
    for (const std::string& message : Messages()) {
      if (message.compare(0, label.size() + not_freed.size(), label + not_freed) == 0) {
        reports.push_back(message.substr(label.size() + not_freed.size()));
      }
    }
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].compare(0, c.begins.size(), c.begins), 0) << reports[0];
    ASSERT_GE(reports[0].size(), c.ends.size()) << reports[0];
    EXPECT_EQ(reports[0].compare(reports[0].size() - c.ends.size(), c.ends.size(), c.ends), 0) << reports[0];
  }
}

// A socket is reported with its addresses when the service that opened it
// keeps its loader alive.
TEST_F(LeakCheckTest, ASocketOfALoaderNeverFreedIsReported) {
  ServiceCall init("sock", "TB_INIT_SERVICE", kLeftovers + "LeavesSocketOpen");
  ASSERT_EQ(init.Send(), 1) << TbGetLastError();
  ASSERT_EQ(init.calls.back().compare(0, 9, "SetError("), 0);
  const std::string port = init.calls.back().substr(9, init.calls.back().find(',') - 9);
  ASSERT_EQ(ExitService("sock"), 1);
  tbtest::WaitForLeftoverChecks();
  const std::string socket = "*** Service \"sock\" (LeavesSocketOpen) left behind: the socket TCP 127.0.0.1:" +
                             port + " (listening), opened while it ran, is still open (descriptor ";
  int found = 0;
  for (const std::string& message : Messages()) found += message.compare(0, socket.size(), socket) == 0;
  EXPECT_EQ(found, 1) << socket;
}

TEST_F(LeakCheckTest, ACleanServiceIsNotReported) {
  ASSERT_EQ(InitService("clean", kServices + "/plain/Basic"), 1);
  ASSERT_EQ(ExitService("clean"), 1);
  tbtest::WaitForLeftoverChecks();
  for (const std::string& message : Messages()) {
    EXPECT_EQ(message.find("Service \"clean\""), std::string::npos) << message;
  }
}

}  // namespace
