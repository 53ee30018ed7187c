// Per-thread contexts: push, pop, re-entry, forced release, several threads,
// and the attachment of each thread to the VM.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/threads/thread_list.h"
#include "tests/jvm_env.h"

namespace {

using tbtest::Attached;

// Checks the per-thread stack of host objects kept by ThreadList. A call to GetThreadTbIntPtr with
// a host pushes it on the calling thread's context, attaching the thread to the VM when needed,
// while a null host only looks the context up. FreeThreadTbIntPtr(false) undoes one push, and the
// pop that empties the stack drops the context and detaches the thread. The tests share one
// process-wide list and VM, so each leaves the list empty for the next. The addresses of these
// integers stand for host objects.
int host_a, host_b, host_c;

// The host objects pushed on `context`, oldest first.
std::vector<void*> Hosts(const TbJavaInt& context) {
  std::vector<void*> hosts;
  for (const TbJavaInt::Entry& entry : context.stack) hosts.push_back(entry.host);
  return hosts;
}

TEST(ThreadContextWithoutVmTest, PushFailsQuietlyAndLeavesNothing) {
  // Holds only while no test in this process has started the VM, so this test has to run before
  // the ThreadContextTest suite, whose setup starts it.
  ASSERT_EQ(jvm, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(&host_a), nullptr);
  EXPECT_EQ(TbDetachThread(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ThreadList.Count(), 0u);
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
  JNIEnv* env = nullptr;
  EXPECT_FALSE(MyAttachCurrentThread(&env));
  EXPECT_FALSE(MyAttachCurrentThread(nullptr));
}

class ThreadContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }
};

TEST_F(ThreadContextTest, ReentryStacksHostObjectsAndTheLastPopDetaches) {
  ASSERT_TRUE(Attached()) << "the creating thread stays attached";
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
  TbJavaInt* outer = ThreadList.GetThreadTbIntPtr(&host_a, TbHostKind::kCommand);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->depth, 1);
  EXPECT_EQ(outer->current, &host_a);
  // Copied by value because the nested push returns the same object and changes its call field;
  // reading outer->call later would give the inner number.
  const uint32_t outer_call = outer->call;
  EXPECT_NE(outer_call, 0u);
  TbJavaInt* inner = ThreadList.GetThreadTbIntPtr(&host_b, TbHostKind::kInterface);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(inner->depth, 2);
  EXPECT_EQ(inner->current, &host_b);
  EXPECT_EQ(inner->currentKind, TbHostKind::kInterface);
  EXPECT_NE(inner->call, outer_call);
  EXPECT_EQ(Hosts(*inner), (std::vector<void*>{&host_a, &host_b}));
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), outer);
  EXPECT_EQ(outer->depth, 2) << "a lookup pushes nothing";
  EXPECT_TRUE(TbJavaThreadList::IsCallingThreadContext(outer));

  ThreadList.FreeThreadTbIntPtr(false);
  EXPECT_EQ(outer->depth, 1);
  EXPECT_EQ(outer->current, &host_a);
  EXPECT_EQ(outer->currentKind, TbHostKind::kCommand) << "the pop gives the outer push back";
  EXPECT_EQ(outer->call, outer_call);
  EXPECT_TRUE(Attached());
  ThreadList.FreeThreadTbIntPtr(false);
  EXPECT_FALSE(Attached());
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
  EXPECT_EQ(ThreadList.Count(), 0u);
  // The context is already released here, so outer serves only as an address to compare and must
  // not be read through.
  EXPECT_FALSE(TbJavaThreadList::IsCallingThreadContext(outer));
}

TEST_F(ThreadContextTest, DetachThreadReleasesAnyDepth) {
  for (void* host : {&host_a, &host_b, &host_c}) ASSERT_NE(ThreadList.GetThreadTbIntPtr(host), nullptr);
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr)->depth, 3);
  // One call drops all three pushes, where FreeThreadTbIntPtr(false) would have to be called three
  // times.
  EXPECT_EQ(TbDetachThread(), 1);
  EXPECT_EQ(ThreadList.GetThreadTbIntPtr(nullptr), nullptr);
  EXPECT_FALSE(Attached());
  // Without a context it only detaches.
  ASSERT_NE(tbtest::Env(), nullptr);
  EXPECT_TRUE(Attached());
  EXPECT_EQ(TbDetachThread(), 1);
  EXPECT_FALSE(Attached());
  EXPECT_EQ(ThreadList.Count(), 0u);
  ThreadList.FreeThreadTbIntPtr(false);  // nothing to pop: no effect
  EXPECT_EQ(ThreadList.Count(), 0u);
}

TEST_F(ThreadContextTest, ThreadsGetContextsOfTheirOwn) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable all_pushed;
  int pushed = 0;
  bool counted = false;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<TbJavaInt*> contexts(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread pushes the same host address, so distinct contexts can only come from the
      // threads being distinct.
      TbJavaInt* context = ThreadList.GetThreadTbIntPtr(&contexts);
      contexts[t] = context;
      if (context == nullptr || !Attached() || context->depth != 1) ++failures;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Counted even when the push failed, otherwise the main thread would wait forever for the
        // eighth.
        ++pushed;
        all_pushed.notify_all();
        // Keeps all eight contexts alive until the main thread has counted them. A thread that
        // popped early would lower the count, and its address could be reused by another.
        all_pushed.wait(lock, [&] { return counted; });
      }
      if (ThreadList.GetThreadTbIntPtr(nullptr) != context) ++failures;
      ThreadList.FreeThreadTbIntPtr(false);
      if (Attached() || ThreadList.GetThreadTbIntPtr(nullptr) != nullptr) ++failures;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    all_pushed.wait(lock, [&] { return pushed == kThreads; });
    EXPECT_EQ(ThreadList.Count(), static_cast<size_t>(kThreads));
    counted = true;
    // The workers need the mutex to leave their wait, so this block must end before the joins.
    all_pushed.notify_all();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ThreadList.Count(), 0u);
  for (int i = 0; i < kThreads; ++i) {
    for (int j = i + 1; j < kThreads; ++j) EXPECT_NE(contexts[i], contexts[j]);
  }
}

TEST_F(ThreadContextTest, ContextsFitInThirtyOneBits) {
  std::vector<std::thread> threads;
  std::atomic<int> wide{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      TbJavaInt* context = ThreadList.GetThreadTbIntPtr(&host_a);
      const intptr_t address = reinterpret_cast<intptr_t>(context);
      // Accepts 1 to 2147483647. A failed push gives address 0 and counts as a failure too. The
      // shift is done on intptr_t because 1 << 31 does not fit a 32-bit int.
      if (address <= 0 || address >= (intptr_t{1} << 31)) ++wide;
      ThreadList.FreeThreadTbIntPtr(false);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wide, 0);
}

TEST_F(ThreadContextTest, RemoveAllVoidsEveryContext) {
  TbJavaInt* context = ThreadList.GetThreadTbIntPtr(&host_a);
  ASSERT_NE(context, nullptr);
  ThreadList.RemoveAll();
  EXPECT_EQ(ThreadList.Count(), 0u);
  EXPECT_FALSE(TbJavaThreadList::IsCallingThreadContext(context));
  EXPECT_TRUE(Attached()) << "RemoveAll detaches no thread";
  // The thread starts afresh.
  TbJavaInt* fresh = ThreadList.GetThreadTbIntPtr(&host_b);
  ASSERT_NE(fresh, nullptr);
  // Depth 1 rather than 2 shows that the push of host_a did not survive RemoveAll.
  EXPECT_EQ(fresh->depth, 1);
  EXPECT_TRUE(TbJavaThreadList::IsCallingThreadContext(fresh));
  ThreadList.FreeThreadTbIntPtr(false);
}

}  // namespace
