// Work that a service hands to other threads, through the library: the shared
// pool's threads do not see the service's jar, the threads of ServiceExecutors
// do.

#include <gtest/gtest.h>

#include <string>

#include "bridge/services/env_list.h"
#include "bridge/threads/thread_list.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

const std::string kServices = TB_SERVICES_DIR;

class ServiceExecutorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }
  void TearDown() override {
    EnvList.RemoveAll();
    EXPECT_EQ(ThreadList.Count(), 0u);
    EXPECT_EQ(TbJavaEnv::Live(), 0);
  }
};

// pool.Pooled looks up a resource of its own jar through the context class
// loader on each kind of thread and reports what it found as its error text.
TEST_F(ServiceExecutorsTest, OnlyServiceExecutorsCarryTheServiceLoaderIntoPoolThreads) {
  ASSERT_EQ(tbtest::InitService("pooled", kServices + "/pooled/pooled/pool.Pooled"), 1);
  for (int round = 0; round < 2; ++round) {  // the pool's threads are reused
    tbtest::ServiceCall command("pooled");
    EXPECT_EQ(command.Send(), 1) << "round " << round;
    EXPECT_TRUE(tbtest::Has(command, "SetError(caller=true plain=false wrapped=true "
                                     "supplier=true factory=true,0,)"))
        << "round " << round << ": " << command.calls.back();
  }
  EXPECT_EQ(tbtest::ExitService("pooled"), 1);
}

}  // namespace
