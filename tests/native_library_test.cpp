// Services that load a JNI library from their own class loader, as a JDBC
// driver with native code does. The JDK loads a library for one loader at a
// time: a service initialised again after its exit gets it only once the
// earlier loader has been collected, which the library sees to; when that
// loader stays alive, the init fails and says what holds it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::ExitService;
using tbtest::ServiceCall;

const std::string kServices = TB_SERVICES_DIR;
const std::string kNativeUser = kServices + "/native/native/NativeUser";
const std::string kLibrary = kServices + "/native/libtbnative.so";
constexpr int kTimeoutMs = 1000;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NativeLibraryTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tbtest::StartTestVm(std::string(GetParam()) + " -Dtbjava.nativeLibraryTimeout=" +
                                    std::to_string(kTimeoutMs)));
  }
};

TEST_P(NativeLibraryTest, AServiceWithANativeLibraryRedeploysFiftyTimes) {
  tbtest::Watchdog watchdog("fifty redeploys of a service with a native library", 110);
  for (int round = 0; round <= 50; ++round) {
    ASSERT_EQ(ServiceCall("natives", "TB_INIT_SERVICE", kNativeUser).Send(), 1)
        << "round " << round << ": " << TbGetLastError();
    ASSERT_EQ(ServiceCall("natives").Send(), 1) << "round " << round << ": " << TbGetLastError();
    ASSERT_EQ(ExitService("natives"), 1) << "round " << round << ": " << TbGetLastError();
  }
}

// The holder keeps the first loader alive; what each later init meets.
TEST_P(NativeLibraryTest, ALoaderThatStaysAliveIsNamedWithWhatHoldsIt) {
  ASSERT_EQ(ServiceCall("natives", "TB_INIT_SERVICE", kNativeUser).With("hold").Send(), 1)
      << TbGetLastError();
  ASSERT_EQ(ExitService("natives"), 1);
  const std::string held = "the native library " + kLibrary +
                           " of the class loader of Service \"natives\" (NativeUser), destroyed "
                           "earlier, is still loaded";
  const std::string holder =
      "it is held by thread \"native-holder\" (the loader is its context class loader)";
  const struct {
    const char* what;
    const char* service;
    std::string path;
    bool waits;  // for the time limit
    int result;
    std::vector<std::string> reason;  // what the reason says
  } inits[] = {
      {"the same service again, which waits and fails", "natives", kNativeUser, true, 0,
       {"cannot load NativeUser from " + kServices + "/native/native.jar: " + held,
        ", and the JDK loads it for one class loader at a time: the loader was not collected "
        "after ",
        holder}},
      {"another service, which runs unhindered", "basic", kServices + "/plain/Basic", false, 1, {}},
      {"another service that loads the library, which the JDK refuses", "neighbour",
       kServices + "/plain/NativeNeighbour", false, 0,
       {"NativeNeighbour.Init failed: the native library " + kLibrary +
            " is still loaded for the class loader of Service \"natives\" (NativeUser), "
            "destroyed earlier",
        "the loader has not been collected; " + holder, "\tat java.base/java.lang.System.load("}},
      {"the same service once more, which waits again", "natives", kNativeUser, true, 0,
       {held, holder}},
  };
  for (const auto& init : inits) {
    ServiceCall call(init.service, "TB_INIT_SERVICE", init.path);
    call.With("library", kLibrary);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(call.Send(), init.result) << init.what << ": " << TbGetLastError();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begin)
                            .count();
    const std::string reason = TbGetLastError();
    for (const std::string& part : init.reason) {
      EXPECT_TRUE(Contains(reason, part)) << init.what << ": " << part << "\nnot in: " << reason;
    }
    EXPECT_FALSE(Contains(reason, "UnsatisfiedLinkError")) << init.what << ": " << reason;
    if (init.waits) {
      EXPECT_GE(waited, kTimeoutMs) << init.what;
      EXPECT_LT(waited, kTimeoutMs + 5000) << init.what;
    } else {
      EXPECT_LT(waited, kTimeoutMs) << init.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, NativeLibraryTest,
                         testing::Values("", "-Dtbjava.keepAttached=true"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).empty() ? "Default" : "KeptThreads";
                         });

}  // namespace
