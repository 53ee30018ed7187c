// How the library calls a service's methods: through a class that it defines
// for each method in the service's loader (whatever the installed archive
// holds), through the helper's method handle for a method that such a class
// cannot reach, and what a failure's trace and the references held show of
// either.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bridge/base/java_exception.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/env_list.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::TestRenderer;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";

// What CallerReport or PrivateCommand told the host through SetError, split
// into its words: the calling class, whether the service's loader was the
// context loader, and (CallerReport) the instance.
std::vector<std::string> Told(const ServiceCall& call) {
  std::string text;
  for (const std::string& c : call.calls) {
    if (c.compare(0, 9, "SetError(") == 0) text = c.substr(9, c.rfind(",0,") - 9);
  }
  std::vector<std::string> words;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find(' ', begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return words;
}

// A caller that is a call class the library made for `service`: in the
// service's package, named after it, with the library's mark.
void ExpectCallClassOf(const std::string& service, const std::string& caller) {
  EXPECT_EQ(caller.compare(0, service.size(), service), 0) << caller;
  EXPECT_NE(caller.find(kTbServiceCallMark), std::string::npos) << caller;
}

// The calling thread's context class loader (a local reference).
jobject ContextLoader(JNIEnv* env) {
  tbtest::Local<jclass> thread_class(env, env->FindClass("java/lang/Thread"));
  jmethodID current =
      env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
  jmethodID get =
      env->GetMethodID(thread_class, "getContextClassLoader", "()Ljava/lang/ClassLoader;");
  tbtest::Local<jobject> thread(env, env->CallStaticObjectMethod(thread_class, current));
  tbtest::ExpectNoException(env);
  jobject loader = env->CallObjectMethod(thread, get);
  tbtest::ExpectNoException(env);
  return loader;
}

// A VM whose installed archive has only tbcmd, tbsint and tbrend, as an older
// installation's may: the library still calls services through classes of
// its own, in one Java call each.
class InterfaceOnlyArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static tbtest::ScratchDir dir;
    tbtest::MakeDir(dir / "Bin");
    ASSERT_EQ(symlink(TB_INTERFACE_ONLY_JAR, (dir / "Bin/tolbry.jar").c_str()), 0);
    setenv("CLASSPATH", TB_TEST_CLASSES, 1);
    const std::string options = tbtest::TestVmOptions();
    ASSERT_EQ(TbInitJava(dir.path().c_str(), nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                         options.c_str()),
              1)
        << TbGetLastError();
    ASSERT_EQ(InitService("report", kPlain + "CallerReport"), 1) << TbGetLastError();
  }
};

TEST_F(InterfaceOnlyArchiveTest, CommandsGoThroughTheServicesOwnCallClass) {
  std::string instance;
  for (int i = 0; i < 3; ++i) {
    ServiceCall call("report");
    ASSERT_EQ(call.Send(), 1) << TbGetLastError();
    const std::vector<std::string> told = Told(call);
    ASSERT_EQ(told.size(), 3u) << testing::PrintToString(call.calls);
    ExpectCallClassOf("CallerReport", told[0]);
    EXPECT_EQ(told[1], "true") << "the service's loader is the context loader";
    if (i == 0) instance = told[2];
    EXPECT_EQ(told[2], instance) << "one instance serves every command";
  }
}

TEST_F(InterfaceOnlyArchiveTest, RendersGoThroughTheServicesOwnCallClass) {
  TestRenderer renderer;
  ASSERT_EQ(TbsRender(&renderer, "report"), 1) << TbGetLastError();
  const size_t space = renderer.content_type.find(' ');
  ASSERT_NE(space, std::string::npos) << renderer.content_type;
  ExpectCallClassOf("CallerReport", renderer.content_type.substr(0, space));
  EXPECT_EQ(renderer.content_type.compare(space, 6, " true "), 0) << renderer.content_type;
}

TEST_F(InterfaceOnlyArchiveTest, ThreadOfTheHostGetsItsContextLoaderBack) {
  std::thread([] {
    JNIEnv* env = nullptr;
    ASSERT_EQ(jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    {
      tbtest::Local<jobject> before(env, ContextLoader(env));
      ServiceCall call("report");
      EXPECT_EQ(call.Send(), 1) << TbGetLastError();
      EXPECT_EQ(Told(call)[1], "true");
      tbtest::Local<jobject> after(env, ContextLoader(env));
      EXPECT_TRUE(env->IsSameObject(before, after));
      tbtest::ExpectNoException(env);
    }
    jvm->DetachCurrentThread();
  }).join();
}

class CallClassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }
};

// A private Command is no method that a class of the service's package may
// call: the helper's method handle calls it, as a service call all the same.
TEST_F(CallClassTest, MethodThatNoCallClassReachesGoesThroughTheHelper) {
  ASSERT_EQ(InitService("private", kPlain + "PrivateCommand"), 1) << TbGetLastError();
  for (int i = 0; i < 2; ++i) {
    ServiceCall call("private");
    ASSERT_EQ(call.Send(), 1) << TbGetLastError();
    EXPECT_EQ(Told(call), (std::vector<std::string>{"com.ardenwick.tolbry.ServiceCalls", "true"}));
  }
  EXPECT_EQ(tbtest::ExitService("private"), 1);
}

// The trace of a failure begins at the service's frame and shows no frame of
// the library's classes below it; a cause made in the same frame counts in
// its "... n more" the service's frame and the two below it that the
// library's call has always had (the helper's call and callBoolean, now the
// call class's entry and its service call).
TEST_F(CallClassTest, TraceOfAFailureShowsNoFrameOfTheLibrary) {
  ASSERT_EQ(InitService("faulty", kPlain + "Faulty"), 1) << TbGetLastError();
  for (int i = 0; i < 2; ++i) {  // resolved, then from the method cache
    ServiceCall call("faulty");
    call.With("throw");
    ASSERT_EQ(call.Send(), 0);
    const std::string reason = TbGetLastError();
    EXPECT_NE(reason.find("\n\tat Faulty.Command(Faulty.java:"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(kTbServiceCallMark), std::string::npos) << reason;
    EXPECT_EQ(reason.find("ServiceCalls"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Caused by: java.lang.IllegalArgumentException: the cause\n\t... 3 more"),
              std::string::npos)
        << reason;
  }
  EXPECT_EQ(tbtest::ExitService("faulty"), 1);
}

// The call classes of a service are held only while it is: its exit lets go
// of every reference that its calls made.
TEST_F(CallClassTest, ExitLetsGoOfTheCallClasses) {
  const int64_t before = TbGlobalRefCount();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(InitService("report", kPlain + "CallerReport"), 1) << TbGetLastError();
    ServiceCall call("report");
    ASSERT_EQ(call.Send(), 1) << TbGetLastError();
    ExpectCallClassOf("CallerReport", Told(call)[0]);
    TestRenderer renderer;
    ASSERT_EQ(TbsRender(&renderer, "report"), 1) << TbGetLastError();
    EXPECT_GT(TbGlobalRefCount(), before);
    ASSERT_EQ(tbtest::ExitService("report"), 1);
    EXPECT_EQ(TbGlobalRefCount(), before) << "after round " << round;
    EXPECT_EQ(TbJavaEnv::Live(), 0);
  }
}

}  // namespace
