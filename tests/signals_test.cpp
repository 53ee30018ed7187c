// A host's SIGSEGV handler beside the Java VM's. HotSpot takes SIGSEGV for
// itself: a NullPointerException in Java code is a fault that its handler
// turns into the exception. A fault that is not its own it passes on to the
// handler that was there before its own: a handler the host installed
// before TbInitJava, or one installed later through the JDK's
// signal-chaining library libjsig.so (preloaded, or linked as here). A
// handler installed later without it replaces the VM's, and the first
// NullPointerException reaches the host's handler.
//
// This file is built twice: as signals_test, and as signals_jsig_test,
// linked with libjsig.so (TB_WITH_LIBJSIG).

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/jvm_env.h"

namespace {

// How the host's handler ends the process.
constexpr int kGotItsOwnFault = 43;  // the fault of the host's own code
constexpr int kGotJavasFault = 42;   // a fault of Java code, the VM's to handle

volatile sig_atomic_t expecting_own_fault = 0;

// A crash handler of the host: it ends the process, and says with its exit
// status whose fault it got.
void HostHandler(int, siginfo_t*, void*) {
  _exit(expecting_own_fault ? kGotItsOwnFault : kGotJavasFault);
}

void InstallHostHandler() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = &HostHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, nullptr) != 0) _exit(4);
}

// An address that the compiler cannot see to be unmapped.
volatile uintptr_t unmapped_address = 16;

// A fault of the host's own code: a read of an unmapped address.
__attribute__((no_sanitize("address", "thread"))) int HostFault() {
  return *reinterpret_cast<volatile int*>(unmapped_address);
}

enum class Installed { kBeforeTheVm, kAfterTheVm };

// Installs the host's handler, starts the VM, has Java code throw and catch
// NullPointerExceptions (each a fault that the VM handles), then faults in
// the host's own code. The host's handler ends the process.
void JavaNullPointersThenAFaultOfTheHost(Installed installed) {
  if (installed == Installed::kBeforeTheVm) InstallHostHandler();
  if (!tbtest::StartTestVm()) _exit(5);
  if (installed == Installed::kAfterTheVm) InstallHostHandler();
  JNIEnv* env = tbtest::Env();
  if (env == nullptr) _exit(6);
  constexpr int kTimes = 20000;
  if (tbtest::CallStatic(env, "tbtest/Probe", "nullPointers", "(I)I", {std::to_string(kTimes)}) !=
      std::to_string(kTimes)) {
    _exit(7);
  }
  expecting_own_fault = 1;
  HostFault();
  _exit(8);  // the fault reached no handler that ended the process
}

class SignalsTest : public ::testing::Test {
 protected:
  // Each child runs the test binary anew and starts a VM of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsTest, AHandlerInstalledBeforeTheVmSurvivesJavaNullPointers) {
  EXPECT_EXIT(JavaNullPointersThenAFaultOfTheHost(Installed::kBeforeTheVm),
              ::testing::ExitedWithCode(kGotItsOwnFault), "");
}

#if TB_WITH_LIBJSIG

TEST_F(SignalsTest, LibjsigIsLoaded) {
  EXPECT_NE(dlsym(RTLD_DEFAULT, "JVM_begin_signal_setting"), nullptr);
}

TEST_F(SignalsTest, AHandlerInstalledAfterTheVmThroughLibjsigSurvivesJavaNullPointers) {
  EXPECT_EXIT(JavaNullPointersThenAFaultOfTheHost(Installed::kAfterTheVm),
              ::testing::ExitedWithCode(kGotItsOwnFault), "");
}

#else

TEST_F(SignalsTest, LibjsigIsNotLoaded) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "JVM_begin_signal_setting"), nullptr);
}

// What the README warns of: without libjsig, a handler installed after the
// VM replaces the VM's, and the first NullPointerException ends the process.
TEST_F(SignalsTest, AHandlerInstalledAfterTheVmWithoutLibjsigGetsJavasFault) {
  EXPECT_EXIT(JavaNullPointersThenAFaultOfTheHost(Installed::kAfterTheVm),
              ::testing::ExitedWithCode(kGotJavasFault), "");
}

#endif

}  // namespace
