// What a service call leaves on a thread that stays attached (kept by the
// library, or attached by the host itself): its interrupt status, name,
// priority, uncaught-exception handler and context class loader are as the
// call found them, for the next call of any service and for an outer call
// whose host command ran it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::CallStatic;
using tbtest::Env;
using tbtest::InitService;
using tbtest::ServiceCall;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
constexpr char kProbe[] = "tbtest/ThreadProbe";

// The calling thread as ThreadProbe.describe sees it.
std::string Describe() { return CallStatic(Env(), kProbe, "describe", "()Ljava/lang/String;", {}); }

// The error text that the last call of ChangesThread set: how it found the thread.
std::string Found(const ServiceCall& call) {
  for (auto it = call.calls.rbegin(); it != call.calls.rend(); ++it) {
    if (it->compare(0, 9, "SetError(") == 0) return it->substr(9, it->rfind(",0,") - 9);
  }
  return "<no SetError>";
}

// How a test thread stays attached: kept by the library (keep-attached mode),
// or attached by the test itself before its calls.
enum class Kept { kByTheLibrary, kByTheHost };

// Runs `body` on a new thread that stays attached across its calls.
void OnAttachedThread(Kept kept, const std::function<void()>& body) {
  std::thread([&] {
    JNIEnv* env = nullptr;
    if (kept == Kept::kByTheHost) {
      ASSERT_EQ(jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    } else {
      // Its first call attaches and keeps it.
      ASSERT_EQ(ServiceCall("witness").Send(), 1) << TbGetLastError();
      ASSERT_TRUE(tbtest::Attached());
    }
    body();
    if (kept == Kept::kByTheHost) jvm->DetachCurrentThread();
  }).join();
}

void StartWithServices(const std::string& options) {
  ASSERT_TRUE(tbtest::StartTestVm(options));
  for (const char* name : {"changer", "witness", "inner"}) {
    ASSERT_EQ(InitService(name, kPlain + "ChangesThread"), 1) << TbGetLastError();
  }
}

// One property of the thread, changed by the command of one service: it is
// back when the command returns, the next command of another service finds
// the thread as before (and can sleep), an outer command that changed it
// itself finds its own change after an inner command changed it again, and
// one that did not finds the thread as it was after an inner command of its
// own service.
void ExpectChangeUndone(Kept kept, const std::string& change) {
  OnAttachedThread(kept, [&] {
    const std::string before = Describe();
    ASSERT_NE(before.find("interrupted=false"), std::string::npos) << before;
    EXPECT_EQ(ServiceCall("changer").With("change", change).Send(), 1) << TbGetLastError();
    EXPECT_EQ(Describe(), before) << "after the command that changed " << change;

    ServiceCall next("witness");
    next.With("sleep", "10");
    EXPECT_EQ(next.Send(), 1) << TbGetLastError();
    EXPECT_EQ(Found(next), before) << "what the next command found";

    ServiceCall outer("changer");
    outer.With("change", change).With("inner", "1");
    outer.run_command = [&](const std::string&, std::string* output) {
      *output = std::to_string(ServiceCall("inner").With("change", change).Send());
      return true;
    };
    EXPECT_EQ(outer.Send(), 1) << TbGetLastError();
    EXPECT_EQ(Found(outer), before + " | kept") << "the outer command's own change of " << change;
    EXPECT_EQ(Describe(), before) << "after the outer command";

    // An inner command of the same service begins with the service's own
    // loader as the thread's context loader already.
    ServiceCall same("changer");
    same.With("inner", "1");
    same.run_command = [&](const std::string&, std::string* output) {
      *output = std::to_string(ServiceCall("changer").With("change", change).Send());
      return true;
    };
    EXPECT_EQ(same.Send(), 1) << TbGetLastError();
    EXPECT_EQ(Found(same), before + " | kept")
        << "an outer command after an inner one of its own service changed " << change;

    // Changed outside any call, as the host's own Java code may do: a call
    // keeps it, but runs without an interrupt and with its own loader.
    CallStatic(Env(), kProbe, "change", "(Ljava/lang/String;)V", {change});
    const std::string outside = Describe();
    ServiceCall after("witness");
    after.With("sleep", "10");
    EXPECT_EQ(after.Send(), 1) << TbGetLastError();
    std::string found = outside;
    const std::string interrupted = "interrupted=true";
    if (found.compare(0, interrupted.size(), interrupted) == 0) {
      found.replace(0, interrupted.size(), "interrupted=false");
    }
    const std::string changed_loader = " loader=changed";
    const size_t loader = found.rfind(changed_loader);
    if (loader != std::string::npos && loader + changed_loader.size() == found.size()) {
      found.replace(loader, changed_loader.size(), " loader=other");
    }
    EXPECT_EQ(Found(after), found) << "what a command found after a change outside the calls";
    EXPECT_EQ(Describe(), outside) << "after that command";
    // Clears the test's own interrupt before the thread goes.
    CallStatic(Env(), "java/lang/Thread", "interrupted", "()Z", {});
  });
}

// Static initialisers, constructors and the method of a direct run run
// outside the call helper's service calls: what they change is undone too.
void ExpectChangesOfConstructorsAndDirectRunsUndone(Kept kept) {
  OnAttachedThread(kept, [&] {
    const std::string before = Describe();
    EXPECT_EQ(InitService("made", kPlain + "ChangesThread"), 1) << TbGetLastError();
    EXPECT_EQ(Describe(), before) << "after the constructor and Init";
    EXPECT_EQ(tbtest::ExitService("made"), 1);
    tbtest::TestInterface host;
    EXPECT_EQ(TbRunMethod((kPlain + "ChangesThread").c_str(),
                          static_cast<TbServiceInterface*>(&host)),
              1)
        << TbGetLastError();
    EXPECT_EQ(Describe(), before) << "after the direct run";
  });
}

const char* const kChanges[] = {"interrupt", "name", "priority", "handler", "loader"};

std::string ChangeName(const testing::TestParamInfo<const char*>& info) { return info.param; }

class HostAttachedThreadTest : public testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { StartWithServices(""); }
};

TEST_P(HostAttachedThreadTest, ChangeOfACallIsUndone) {
  ExpectChangeUndone(Kept::kByTheHost, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Changes, HostAttachedThreadTest, testing::ValuesIn(kChanges), ChangeName);

class KeptThreadTest : public testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { StartWithServices("-Dtbjava.keepAttached=true"); }
};

TEST_P(KeptThreadTest, ChangeOfACallIsUndone) { ExpectChangeUndone(Kept::kByTheLibrary, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Changes, KeptThreadTest, testing::ValuesIn(kChanges), ChangeName);

class ThreadChangesOutsideServiceCallsTest : public testing::TestWithParam<Kept> {
 protected:
  static void SetUpTestSuite() { StartWithServices("-Dtbjava.keepAttached=true"); }
};

TEST_P(ThreadChangesOutsideServiceCallsTest, AreUndone) {
  ExpectChangesOfConstructorsAndDirectRunsUndone(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadChangesOutsideServiceCallsTest,
                         testing::Values(Kept::kByTheLibrary, Kept::kByTheHost),
                         [](const testing::TestParamInfo<Kept>& info) {
                           return std::string(info.param == Kept::kByTheHost ? "HostAttached"
                                                                             : "KeptByTheLibrary");
                         });

}  // namespace
