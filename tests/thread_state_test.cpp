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

// On the thread named here, pthread_setspecific fails as it does when glibc
// has no memory for a key's block. Plain globals, the real function looked
// up on first use: the sanitizers' runtimes call pthread_setspecific before
// static objects are made and while a thread is still being set up.
using SetSpecific = int (*)(pthread_key_t, const void*);
SetSpecific real_setspecific = nullptr;  // read and written with __atomic builtins
pthread_t setspecific_fails_on = 0;      // likewise

// Not instrumented: the thread checker's runtime calls it before it has set
// up the thread. (glibc declares its value "not accessed", so GCC takes the
// value handed on for one it cannot see initialised.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" __attribute__((no_sanitize("thread"))) int pthread_setspecific(pthread_key_t key,
                                                                          const void* value) {
  if (__atomic_load_n(&setspecific_fails_on, __ATOMIC_ACQUIRE) == pthread_self()) return ENOMEM;
  SetSpecific real = __atomic_load_n(&real_setspecific, __ATOMIC_ACQUIRE);
  if (real == nullptr) {
    real = reinterpret_cast<SetSpecific>(dlsym(RTLD_NEXT, "pthread_setspecific"));
    __atomic_store_n(&real_setspecific, real, __ATOMIC_RELEASE);
  }
  return real(key, value);
}
#pragma GCC diagnostic pop

namespace {

TEST(ThreadStateTest, StateThatCannotBeRegisteredIsNotLinked) {
  tbtest::Watchdog watchdog("scans of the thread registry", 30);
  std::thread([] {
    __atomic_store_n(&setspecific_fails_on, pthread_self(), __ATOMIC_RELEASE);
    tbtest::ServiceCall call("svc");
    EXPECT_EQ(call.Send(), 0);
    EXPECT_EQ(TbPeekThreadState(), nullptr);
    __atomic_store_n(&setspecific_fails_on, pthread_t{0}, __ATOMIC_RELEASE);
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
