// Many threads use the library at once while services come and go: every
// answer must be the command's own, and nothing may be lost or left over.
// Runs in both attachment modes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services/env_list.h"
#include "bridge/base/jni_refs.h"
#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::Has;
using tbtest::ServiceCall;

const std::string kChurn = std::string(TB_SERVICES_DIR) + "/plain/Churn";
const std::string kMainOnly = std::string(TB_SERVICES_DIR) + "/plain/MainOnly";
// Two services, so that a command sent from inside another command can go to the other one.
constexpr const char* kServices[] = {"a", "b"};
constexpr int kCommanders = 16;
constexpr auto kDuration = std::chrono::seconds(5);

struct Mode {
  const char* name;
  const char* options;
};

class ChurnTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The baseline is read once the VM is up and before the first service exists, so the comparison
  // at the end of the test leaves out what starting the VM took. A failed assertion here keeps
  // gtest from running the test body.
  void SetUp() override {
    ASSERT_TRUE(tbtest::StartTestVm(GetParam().options));
    global_refs_ = TbGlobalRefCount();
    for (const char* service : kServices) ASSERT_EQ(tbtest::InitService(service, kChurn), 1);
  }
  int64_t global_refs_ = 0;  // held by the library before the services
};

// The tallies of the run; `wrong` counts every answer that was not the
// caller's own or a failure of the wrong kind.
struct Tally {
  // Atomic because all the threads of the test add to the same Tally without a lock.
  std::atomic<long> succeeded{0};
  std::atomic<long> wrong{0};
  std::atomic<long> cycles{0};
  std::atomic<long> renders{0};
  std::atomic<long> runs{0};
  std::atomic<long> reentered{0};
};

// One command with the answer checked; counts its success.
int CheckedCommand(ServiceCall& call, const std::string& x, Tally& tally) {
  // A result other than 1 is not counted as wrong, since the service may be between its exit and
  // its next init. Only a success with somebody else's answer is an error.
  const int result = call.Send();
  if (result == 1) {
    ++tally.succeeded;
    if (!Has(call, "SetError(ECHO " + x + ",1,)")) ++tally.wrong;
  }
  return result;
}

void Commander(int index, const std::atomic<bool>& stop, Tally& tally) {
  for (int i = 0; !stop; ++i) {
    // Unique to the thread and round, for example "3-14", so an answer that reached the wrong
    // caller cannot match. The nested command sends "3-14-inner".
    const std::string x = std::to_string(index) + "-" + std::to_string(i);
    // With index 3 and i 4 the sum is 7, which picks "b", and `other` is "a". The next round swaps
    // them.
    const char* service = kServices[(index + i) % 2];
    const char* other = kServices[(index + i + 1) % 2];
    ServiceCall call(service);
    call.With("x", x);
    // The periods 7, 11 and 13 share no factor, so the actions occur alone and together: i = 7
    // only re-enters, i = 11 only detaches inside, i = 77 does both.
    const bool reenter = i % 7 == 0;
    const bool detach_inside = i % 11 == 0;
    bool detach_asked = false;
    if (reenter || detach_inside) {
      call.run_command = [&](const std::string& line, std::string* output) {
        if (reenter) {
          ServiceCall inner(other);
          const std::string inner_x = x + "-inner";
          inner.With("x", inner_x);
          CheckedCommand(inner, inner_x, tally);
          ++tally.reentered;
        }
        // Asked for while the outer command is still running. The answer is kept so that the
        // effect can be checked after the outer call has returned.
        if (detach_inside) detach_asked = TbDetachThread() == 1;
        *output = line;
        return true;
      };
    }
    CheckedCommand(call, x, tally);
    if (ThreadList.GetThreadTbIntPtr(nullptr) != nullptr) ++tally.wrong;
    // A detach asked for inside the call has taken effect.
    if (detach_asked && tbtest::Attached()) ++tally.wrong;
    // A detach between calls, so that the next round starts on a detached thread.
    if (i % 13 == 0) TbDetachThread();
  }
}

TEST_P(ChurnTest, CommandsRendersAndRunsSurviveExitsReinitsDetachesAndReentry) {
  std::atomic<bool> stop{false};
  Tally tally;
  std::vector<std::thread> threads;
  // The one thread that exits and initialises services while the others run, so both calls must
  // give 1 every time. It looks at `stop` only between full rounds and therefore ends with both
  // services initialised, which the final exits rely on.
  threads.emplace_back([&] {
    while (!stop) {
      for (const char* service : kServices) {
        if (tbtest::ExitService(service) != 1 || tbtest::InitService(service, kChurn) != 1) {
          ++tally.wrong;
        }
      }
      ++tally.cycles;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      tbtest::TestRenderer renderer;
      renderer.input = "input " + std::to_string(i);
      renderer.texts[0] = "r";
      // A render may meet a service that is just gone, but then it has to fail with exactly that
      // error. A success must return its own input, which changes with i.
      if (TbsRender(&renderer, kServices[i % 2]) == 1) {
        ++tally.renders;
        if (renderer.Output() != renderer.input || renderer.content_type != "churn/r") {
          ++tally.wrong;
        }
      } else if (renderer.error != "Java service not initialized") {
        ++tally.wrong;
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      tbtest::TestInterface host;
      host.parameters = {{"p", "v"}};
      // A direct run names its class itself and uses neither "a" nor "b", so no failure is excused
      // here.
      if (TbRunMethod(kMainOnly.c_str(), static_cast<TbServiceInterface*>(&host)) == 1 &&
          Has(host, "SetError(ran with v)")) {
        ++tally.runs;
      } else {
        ++tally.wrong;
      }
    }
  });
  for (int t = 0; t < kCommanders; ++t) {
    threads.emplace_back([&, t] { Commander(t, stop, tally); });
  }
  const auto end = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < end) TbPause(20000);
  stop = true;
  // The threads hold references to `stop` and `tally`, so they must be joined before these go out
  // of scope and before the totals are compared.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(tally.wrong, 0);
  // Without these lower bounds a run in which nothing succeeded would pass with zero wrong
  // answers.
  EXPECT_GT(tally.succeeded, 0);
  EXPECT_GT(tally.cycles, 0);
  EXPECT_GT(tally.renders, 0);
  EXPECT_GT(tally.runs, 0);
  EXPECT_GT(tally.reentered, 0);
  // The services counted exactly the commands that reported success.
  EXPECT_EQ(tbtest::CallStatic(tbtest::Env(), "tbtest/Probe", "commandCount", "()J", {}),
            std::to_string(tally.succeeded));
  std::printf("%s: %ld commands (%ld re-entered), %ld renders, %ld runs, %ld exit/init cycles\n",
              GetParam().name, tally.succeeded.load(), tally.reentered.load(),
              tally.renders.load(), tally.runs.load(), tally.cycles.load());

  for (const char* service : kServices) EXPECT_EQ(tbtest::ExitService(service), 1);
  // This thread has called into the VM itself, so it detaches as well before the leftovers are
  // counted.
  TbDetachThread();
  EXPECT_EQ(EnvList.Count(), 0u);
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(TbGlobalRefCount(), global_refs_);
  EXPECT_EQ(ThreadList.Count(), 0u);
  EXPECT_EQ(tbtest::HostScript::Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChurnTest,
                         ::testing::Values(Mode{"default", ""},
                                           Mode{"keepAttached", "-Dtbjava.keepAttached=true"}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           // Names the instances after their mode instead of 0 and 1. gtest
                           // accepts only letters, digits and underscores here.
                           return std::string(info.param.name);
                         });

}  // namespace
