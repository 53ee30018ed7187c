// The registry of thread states, without a VM: a state that cannot be
// registered for its thread's end is never linked, and scans of the
// registry see only live states.

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "bridge/services/env_list.h"
#include "bridge/threads/thread_list.h"
#include "bridge/threads/thread_state.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

// While set on a thread, pthread_setspecific fails there as it does when
// glibc has no memory for a key's block.
thread_local bool tb_setspecific_fails = false;

extern "C" int pthread_setspecific(pthread_key_t key, const void* value) {
  if (tb_setspecific_fails) return ENOMEM;
  using Real = int (*)(pthread_key_t, const void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_setspecific"));
  return real(key, value);
}

namespace {

TEST(ThreadStateTest, StateThatCannotBeRegisteredIsNotLinked) {
  tbtest::Watchdog watchdog("scans of the thread registry", 30);
  std::thread([] {
    tb_setspecific_fails = true;
    tbtest::ServiceCall call("svc");
    EXPECT_EQ(call.Send(), 0);
    EXPECT_EQ(TbPeekThreadState(), nullptr);
    tb_setspecific_fails = false;
  }).join();
  // Threads come and go, and each removal scans every state for pins.
  for (int i = 0; i < 8; ++i) {
    std::thread([] {
      EXPECT_EQ(TbDetachThread(), 1);
      EXPECT_NE(TbPeekThreadState(), nullptr);
      EnvList.AddJavaEnv("svc", new TbJavaEnv);
      EnvList.RemoveJavaEnv("svc");
    }).join();
  }
  EXPECT_EQ(TbJavaEnv::Live(), 0);
  EXPECT_EQ(ThreadList.Count(), 0u);
}

}  // namespace
