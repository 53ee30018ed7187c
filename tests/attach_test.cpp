// Which threads the library attaches, detaches or leaves attached, the calls
// that a host makes from inside other calls, and shutdown while threads are
// inside the library or kept attached.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services/env_list.h"
#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::Attached;
using tbtest::CallStatic;
using tbtest::Env;
using tbtest::Has;
using tbtest::InitService;
using tbtest::ServiceCall;
using tbtest::TestInterface;
using tbtest::TestRenderer;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
constexpr char kProbe[] = "tbtest/Probe";
constexpr char kKeepAttached[] = "-Dtbjava.keepAttached=true";

// Runs `body` on a thread of its own and waits for it.
void OnNewThread(const std::function<void()>& body) { std::thread(body).join(); }

using tbtest::Watchdog;

int Command(const std::string& service, const std::string& x) {
  ServiceCall call(service);
  call.With("x", x);
  return call.Send();
}

int Render(const std::string& service, const std::string& first = "echo") {
  TestRenderer renderer;
  renderer.input = "in";
  renderer.texts[0] = first;
  return TbsRender(&renderer, service.c_str());
}

int RunMain() {
  TestInterface host;
  return TbRunMethod((kPlain + "MainOnly").c_str(), static_cast<TbServiceInterface*>(&host));
}

void StartWithServices(const std::string& extra_options = "") {
  ASSERT_TRUE(tbtest::StartTestVm(extra_options));
  ASSERT_EQ(InitService("churn", kPlain + "Churn"), 1);
  ASSERT_EQ(InitService("renderer", kPlain + "Renderer"), 1);
  ASSERT_EQ(InitService("reentrant", kPlain + "Reentrant"), 1);
  ASSERT_EQ(InitService("basic", kPlain + "Basic"), 1);
}

// On a thread that outlives the calls: the service's loader is the context
// loader during each call, and the thread's own one is back after it.
void ExpectServiceLoaderOnlyDuringCalls(JNIEnv* env) {
  CallStatic(env, kProbe, "setMarkerContextLoader", "()V", {});
  EXPECT_EQ(Command("churn", "1"), 1) << "Churn fails when the loader is not its own";
  EXPECT_EQ(CallStatic(env, kProbe, "contextLoaderIsMarker", "()Z", {}), "true");
  TestRenderer renderer;
  renderer.texts[0] = "context";
  EXPECT_EQ(TbsRender(&renderer, "renderer"), 1);
  EXPECT_EQ(renderer.Output(), "context=true");
  EXPECT_EQ(CallStatic(env, kProbe, "contextLoaderIsMarker", "()Z", {}), "true");
}

class AttachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartWithServices(); }
};

TEST_F(AttachTest, ThreadAttachedByTheHostKeepsItsEnvironment) {
  const struct {
    const char* entry;
    std::function<int()> call;
  } entries[] = {
      {"TbsCommand", [] { return Command("churn", "host"); }},
      {"TbsRender", [] { return Render("renderer"); }},
      {"TbRunMethod", [] { return RunMain(); }},
  };
  for (const auto& entry : entries) {
    OnNewThread([&] {
      JNIEnv* env = nullptr;
      ASSERT_EQ(jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
      // Many calls: local references that they left behind would pile up on
      // a thread that stays attached (the checking VM warns).
      for (int i = 0; i < 40; ++i) ASSERT_EQ(entry.call(), 1) << entry.entry;
      JNIEnv* after = nullptr;
      ASSERT_EQ(jvm->GetEnv(reinterpret_cast<void**>(&after), JNI_VERSION_1_4), JNI_OK)
          << entry.entry << " detached the host's own thread";
      EXPECT_EQ(after, env);
      {
        tbtest::Local<jclass> cls(env, env->FindClass("java/lang/String"));
        EXPECT_TRUE(cls) << entry.entry;
        tbtest::ExpectNoException(env);
      }
      EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
      jvm->DetachCurrentThread();
    });
  }
}

TEST_F(AttachTest, ContextLoaderOfAHostThreadIsRestoredAfterEachCall) {
  OnNewThread([] {
    JNIEnv* env = nullptr;
    ASSERT_EQ(jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    ExpectServiceLoaderOnlyDuringCalls(env);
    jvm->DetachCurrentThread();
  });
}

TEST_F(AttachTest, ThreadsTheLibraryAttachedEndDetached) {
  OnNewThread([] {
    EXPECT_EQ(Command("churn", "1"), 1);
    EXPECT_FALSE(Attached());
    EXPECT_EQ(Render("renderer"), 1);
    EXPECT_FALSE(Attached());
    EXPECT_EQ(RunMain(), 1);
    EXPECT_FALSE(Attached());
  });
  EXPECT_EQ(ThreadList.Count(), 0u);
}

TEST_F(AttachTest, RenderFromInsideANativeLeavesNoExceptionForTheJavaCaller) {
  // The service's host command renders through a service without Render,
  // which leaves the VM's NoSuchMethodError behind.
  ServiceCall outer("reentrant");
  int rendered = -1;
  outer.run_command = [&](const std::string&, std::string* output) {
    TestRenderer renderer;
    renderer.texts[0] = "echo";
    rendered = TbsRender(&renderer, "basic");
    *output = renderer.error;
    return true;
  };
  EXPECT_EQ(outer.Send(), 1);
  EXPECT_EQ(rendered, 0);
  EXPECT_TRUE(Has(outer, "SetError(This is not a renderer service then  context=true,0,)"))
      << outer.calls.back();
}

TEST_F(AttachTest, RendererCallbackThatRunsACommandCompletesTheRender) {
  struct CommandingRenderer : TestRenderer {
    int command_result = -1;
    void BeginRender() override {
      TestRenderer::BeginRender();
      command_result = Command("churn", "from the renderer");
    }
  };
  // The render attaches this thread; the command inside must not detach it.
  OnNewThread([] {
    CommandingRenderer renderer;
    renderer.input = "payload";
    renderer.texts[0] = "echo";
    renderer.texts[1] = "text/x";
    EXPECT_EQ(TbsRender(&renderer, "renderer"), 1);
    EXPECT_EQ(renderer.command_result, 1);
    EXPECT_EQ(renderer.Output(), "payload");
    EXPECT_EQ(renderer.content_type, "text/x");
    EXPECT_FALSE(Attached());
  });
}

TEST_F(AttachTest, NativesOfOneFamilyIgnoreTheOtherFamilysHostObject) {
  // A direct run whose host command runs a service command: inside it the
  // tbsint natives must not call the command object, and after it the
  // service interface is current again for them.
  TestInterface host;
  host.run_command = [&](const std::string&, std::string* output) {
    *output = std::to_string(Command("churn", "nested"));
    return true;
  };
  JNIEnv* env = Env();
  ASSERT_NE(env, nullptr);
  // Probe calls tbsint.Int_Command: with the command object current it would
  // reach the command object's slot 4 (GetClass) with a command line.
  ServiceCall command("churn");
  command.With("x", "1");
  ThreadList.GetThreadTbIntPtr(&command, TbHostKind::kCommand);
  EXPECT_EQ(CallStatic(env, kProbe, "interfaceCommand", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"REACHED"}),
            "<null>");
  EXPECT_TRUE(command.calls.empty()) << command.calls.front();
  ThreadList.GetThreadTbIntPtr(&host, TbHostKind::kInterface);
  EXPECT_EQ(CallStatic(env, kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"TB_JAVA_SERVICE_NAME"}),
            "");
  EXPECT_TRUE(host.calls.empty()) << host.calls.front();
  EXPECT_EQ(CallStatic(env, kProbe, "interfaceCommand", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"REACHED"}),
            "1");
  ThreadList.FreeThreadTbIntPtr(false);
  EXPECT_EQ(CallStatic(env, kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"TB_JAVA_SERVICE_NAME"}),
            "churn");
  ThreadList.FreeThreadTbIntPtr(false);
}

TEST_F(AttachTest, DetachThreadInsideACallTakesEffectWhenTheCallReturns) {
  OnNewThread([] {
    JNIEnv* env = nullptr;
    ASSERT_EQ(jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    ServiceCall outer("reentrant");
    bool attached_inside = false;
    outer.run_command = [&](const std::string&, std::string* output) {
      EXPECT_EQ(TbDetachThread(), 1);
      attached_inside = Attached() && ThreadList.GetThreadTbIntPtr(nullptr) != nullptr;
      *output = "asked";
      return true;
    };
    EXPECT_EQ(outer.Send(), 1);
    EXPECT_TRUE(attached_inside);
    EXPECT_TRUE(Has(outer, "SetError(asked then  context=true,0,)")) << outer.calls.back();
    EXPECT_FALSE(Attached()) << "the request holds even for a thread the host attached";
    EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
  });
  EXPECT_EQ(ThreadList.Count(), 0u);
  // A thread left attached would keep DestroyJavaVM waiting for ever.
  Watchdog watchdog("TbFreeJava after a detach requested inside a call", 30);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
}

TEST(ShutdownTest, FreeJavaWaitsForCallsInFlightAndRefusesNewOnes) {
  StartWithServices();
  std::promise<void> inside;
  std::atomic<bool> freed{false};
  bool freed_while_inside = true;
  int late_result = -1;
  int result = -1;
  std::thread worker([&] {
    ServiceCall outer("reentrant");
    outer.run_command = [&](const std::string&, std::string* output) {
      inside.set_value();
      TbPause(300000);  // TbFreeJava has begun meanwhile
      // A call that starts now, on another thread, fails at once.
      std::thread([&] { late_result = Command("churn", "late"); }).join();
      // A call nested in the one in flight still runs.
      *output = std::to_string(Command("churn", "nested"));
      freed_while_inside = freed;
      return true;
    };
    result = outer.Send();
  });
  inside.get_future().wait();
  {
    Watchdog watchdog("TbFreeJava with a call in flight", 30);
    TbFreeJava();
  }
  freed = true;
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(freed_while_inside);
  EXPECT_EQ(late_result, 0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(Command("churn", "after"), 0);
}

TEST(ShutdownTest, FreeJavaFromAHostCallbackDoesNothing) {
  StartWithServices();
  ServiceCall outer("reentrant");
  bool still_running = false;
  outer.run_command = [&](const std::string&, std::string* output) {
    TbFreeJava();
    still_running = jvm != nullptr;
    *output = "still";
    return true;
  };
  EXPECT_EQ(outer.Send(), 1);
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(Has(outer, "SetError(still then  context=true,0,)")) << outer.calls.back();
  EXPECT_EQ(Command("churn", "later"), 1);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
}

class KeepAttachedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartWithServices(kKeepAttached); }
};

TEST_F(KeepAttachedTest, ThreadStaysAttachedAsANamedDaemonUntilItEnds) {
  ASSERT_TRUE(TbKeepsThreadsAttached());
  std::string name;
  OnNewThread([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Command("churn", std::to_string(i)), 1);
      EXPECT_TRUE(Attached()) << "after command " << i;
      EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr) << "contexts end with the call";
    }
    EXPECT_EQ(Render("renderer"), 1);
    EXPECT_EQ(RunMain(), 1);
    EXPECT_TRUE(Attached());
    JNIEnv* env = Env();
    name = CallStatic(env, kProbe, "threadName", "()Ljava/lang/String;", {});
    EXPECT_EQ(name, "tbjava-host-" + std::to_string(gettid()));
    EXPECT_EQ(CallStatic(env, kProbe, "threadIsDaemon", "()Z", {}), "true");
    EXPECT_EQ(CallStatic(env, kProbe, "liveThreadNamed", "(Ljava/lang/String;)Z", {name}), "true");
  });
  // The thread was detached when it ended: the VM no longer has it.
  EXPECT_EQ(CallStatic(Env(), kProbe, "liveThreadNamed", "(Ljava/lang/String;)Z", {name}),
            "false");
  EXPECT_EQ(ThreadList.Count(), 1u) << "only this thread's parked context is left";
}

TEST_F(KeepAttachedTest, DetachThreadReleasesAKeptThread) {
  OnNewThread([] {
    EXPECT_EQ(Command("churn", "1"), 1);
    EXPECT_TRUE(Attached());
    EXPECT_EQ(TbDetachThread(), 1);
    EXPECT_FALSE(Attached());
    EXPECT_EQ(Command("churn", "2"), 1);
    EXPECT_TRUE(Attached()) << "the next call attaches and keeps it again";
  });
}

TEST_F(KeepAttachedTest, ContextLoaderIsRestoredAfterEachCall) {
  OnNewThread([] {
    EXPECT_EQ(Command("churn", "first"), 1);
    ExpectServiceLoaderOnlyDuringCalls(Env());
  });
}

TEST_F(KeepAttachedTest, ExceptionLeftForTheEndOfACallIsDescribedAndCleared) {
  OnNewThread([] {
    TestRenderer renderer;
    renderer.texts[0] = "echo";
    testing::internal::CaptureStderr();
    EXPECT_EQ(TbsRender(&renderer, "basic"), 0);
    const std::string described = testing::internal::GetCapturedStderr();
    EXPECT_EQ(renderer.error, "This is not a renderer service");
    ASSERT_TRUE(Attached());
    EXPECT_FALSE(Env()->ExceptionCheck());
    EXPECT_NE(described.find("Exception in thread \"tbjava-host-"), std::string::npos) << described;
    EXPECT_NE(described.find("NoSuchMethodError"), std::string::npos) << described;
  });
}

TEST(KeepAttachedShutdownTest, FreeJavaWithKeptThreadsAliveThatEndAfterwards) {
  StartWithServices(kKeepAttached);
  constexpr int kThreads = 4;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ready{0};
  std::vector<std::thread> kept;
  for (int t = 0; t < kThreads; ++t) {
    kept.emplace_back([&, t] {
      EXPECT_EQ(Command("churn", std::to_string(t)), 1);
      EXPECT_TRUE(Attached());
      ++ready;
      released.wait();
    });
  }
  while (ready < kThreads) TbPause(1000);
  {
    Watchdog watchdog("TbFreeJava with kept threads alive", 30);
    TbFreeJava();
  }
  EXPECT_EQ(jvm, nullptr);
  // Their ends must not reach the destroyed VM.
  release.set_value();
  for (auto& thread : kept) thread.join();
  EXPECT_EQ(Command("churn", "after"), 0);
}

// A kept thread that asks to be detached while TbFreeJava destroys the VM
// (which waits for a thread of Java's that is no daemon) is refused at once:
// it stays attached instead of detaching from a VM on its way out, which
// hangs once the VM has stopped its threads for good.
TEST(KeepAttachedShutdownTest, DetachThreadWhileTheVmIsDestroyedReturnsAtOnce) {
  StartWithServices(kKeepAttached);
  ASSERT_EQ(InitService("lingers", kPlain + "Lingers"), 1);
  Watchdog watchdog("TbDetachThread while TbFreeJava destroys the VM", 60);
  std::promise<void> attached, detach_now;
  std::atomic<long> detach_us{-1};
  std::atomic<bool> still_attached{false};
  std::thread kept([&] {
    EXPECT_EQ(Command("churn", "kept"), 1);
    attached.set_value();
    detach_now.get_future().wait();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(TbDetachThread(), 1);
    detach_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count());
    still_attached = Attached();
  });
  attached.get_future().wait();
  ASSERT_EQ(ServiceCall("lingers").With("ms", "2000").Send(), 1);
  // TbFreeJava runs on the thread that made the VM (it waits for that thread
  // otherwise) and waits for the lingering thread before it destroys the VM.
  std::thread asker([&] {
    TbPause(400000);
    detach_now.set_value();
  });
  TbFreeJava();
  asker.join();
  kept.join();
  EXPECT_EQ(jvm, nullptr);
  EXPECT_GE(detach_us.load(), 0);
  EXPECT_LT(detach_us.load(), 1000000) << "microseconds";
  EXPECT_TRUE(still_attached);
}

}  // namespace
