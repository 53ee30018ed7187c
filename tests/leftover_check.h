// Waiting for the library's late check of what destroyed services left
// behind, which runs after a grace period on a daemon thread of its own.

#ifndef TBJAVA_TESTS_LEFTOVER_CHECK_H_
#define TBJAVA_TESTS_LEFTOVER_CHECK_H_

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/pause.h"
#include "tests/jvm_env.h"

namespace tbtest {

// Waits until no late check runs: each has a thread of its own, started
// before the destroying call returns, that ends when it has reported.
inline void WaitForLeftoverChecks(int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (CallStatic(Env(), "tbtest/Probe", "liveThreadNamed", "(Ljava/lang/String;)Z",
                    {"tbjava-leftover-check"}) == "true") {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the late check of leftovers does not end";
    TbPause(20000);
  }
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_LEFTOVER_CHECK_H_
