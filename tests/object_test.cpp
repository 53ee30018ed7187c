/*
 * Checks that copying or assigning a TbMutex transfers no lock state, that held ones can be
 * destroyed, and that TbObject reports and enforces its lock, with extra threads probing whether a
 * lock is really free or exclusive.
 */
#include "foundation/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// True when another thread can take and release `mutex` right now.
bool FreeForAnotherThread(TbMutex& mutex) {
  std::atomic<bool> taken{false};
  std::thread other([&] {
    // Lock waits, so if the mutex stays held the join below does not return: a failure shows as a
    // hang, not as false.
    mutex.Lock();
    taken = true;
    mutex.Unlock();
  });
  other.join();
  return taken;
}

TEST(TbMutexTest, CopyOfLockedMutexIsIndependentAndUnlocked) {
  TbMutex source;
  source.Lock();
  TbMutex copy(source);
  EXPECT_TRUE(FreeForAnotherThread(copy));
  std::atomic<bool> source_taken{false};
  std::thread waiter([&] {
    source.Lock();
    source_taken = true;
    source.Unlock();
  });
  // Gives the waiter time to reach Lock, so a source that the copy had released would show as
  // taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(source_taken) << "the source must stay locked";
  source.Unlock();
  waiter.join();
  EXPECT_TRUE(source_taken);
}

TEST(TbMutexTest, AssignmentChangesNeither) {
  TbMutex locked, unlocked;
  locked.Lock();
  unlocked = locked;
  EXPECT_TRUE(FreeForAnotherThread(unlocked));
  // The target is held here and must stay held, so that the Unlock below still matches the first
  // Lock.
  locked = unlocked;
  locked.Unlock();
  EXPECT_TRUE(FreeForAnotherThread(locked));
}

TEST(TbMutexTest, DestroyingHeldOrFreeMutexIsHarmless) {
  {
    TbMutex held;
    held.Lock();
  }
  { TbMutex never_locked; }
  auto* object = new TbObject;
  object->Lock();
  delete object;  // releases its mutex before destroying it
}

TEST(TbObjectTest, LockedFlagFollowsLockAndUnlock) {
  TbObject object;
  EXPECT_FALSE(object.IsLocked());
  object.Lock();
  EXPECT_TRUE(object.IsLocked());
  object.Unlock();
  EXPECT_FALSE(object.IsLocked());
  {
    TbLock<TbObject> guard(object);
    EXPECT_TRUE(object.IsLocked());
  }
  EXPECT_FALSE(object.IsLocked());
}

TEST(TbObjectTest, GuardExcludesOtherThreads) {
  TbObject object;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        TbLock<TbObject> guard(object);
        // A plain long, so only the guard prevents lost updates; 4 threads times 20000 rounds must
        // give exactly 80000.
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
