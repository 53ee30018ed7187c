// Events and semaphores of the foundation.
//
// TbEvent is an event that threads wait for with a time limit in
// milliseconds; it carries an integer value set by the signalling thread and
// resets by hand or automatically when a waiter is done with it.
// TbSemaphore wraps a process-private POSIX counting semaphore and adds
// operations that set, read, raise and lower its count without blocking.

#ifndef TBJAVA_FOUNDATION_EVENT_H_
#define TBJAVA_FOUNDATION_EVENT_H_

#include <pthread.h>
#include <semaphore.h>

#include "foundation/object.h"

// Thread-safe: any thread may wait, signal or reset. State other than the
// value is guarded by the event's mutex; a thread that holds it after Lock()
// must not call Signal, Reset or IsSignaled before Unlock() (the mutex is not
// recursive) and uses ResetInside / IsSignaledInside instead.
class TbEvent {
 public:
  // Manual reset, not signalled, value 0.
  TbEvent();
  // As above; `auto_reset` true makes Unlock() clear the signalled state.
  explicit TbEvent(bool auto_reset);
  // A new, unsignalled event with value 0 that takes only the source's
  // reset mode.
  TbEvent(const TbEvent& other);
  // Copies only the reset mode; the target's value, state, mutex and
  // condition stay as they are.
  TbEvent& operator=(const TbEvent& other);
  // Waits for a Signal, Reset or IsSignaled in progress on another thread,
  // unless the destroying thread holds the event after Lock().
  // REQUIRES: no thread waits in Lock() and no other thread holds the event.
  virtual ~TbEvent();

  // Waits for the signalled state: `timeout` milliseconds, 0 for no wait,
  // negative for no limit. One wait only, no retry: a wake-up that finds the
  // event unsignalled gives up. Returns
  //    0  signalled;
  //   -3  not signalled (no wait asked for, time limit reached, or woken
  //       without a signal);
  //   -2  the time limit was reached just as the event was signalled;
  //   -1  the timed wait failed otherwise while the event was signalled.
  // Returns with the event's mutex held in every case: the caller must call
  // Unlock() afterwards, whatever the result.
  int Lock(int timeout);
  // Clears the signalled state if the event resets automatically, then
  // releases the mutex. REQUIRES: the caller holds the event after Lock().
  void Unlock();

  // Stores `value`, sets the signalled state and wakes every waiter.
  void Signal(int value);
  // Clears the signalled state.
  void Reset();
  // Clears the signalled state. REQUIRES: the caller holds the event after
  // Lock().
  void ResetInside();
  bool IsSignaled();
  // REQUIRES: the caller holds the event after Lock().
  bool IsSignaledInside() const { return signaled_; }
  // The value of the last Signal, read without the mutex: read it between
  // Lock() and Unlock() to see the value of the signal that was waited for.
  int GetValue() const { return value_; }

 private:
  int value_;
  bool auto_reset_;
  bool signaled_;
  bool held_;  // a caller of Lock() holds mutex_
  TbMutex mutex_;
  pthread_cond_t cond_;
};

// A counting semaphore private to the process.
// Thread-safe in its single operations; Set, Decrease and Increase are made
// of several steps with which other threads' operations may interleave.
class TbSemaphore {
 public:
  // Count 1.
  TbSemaphore();
  // Initial count `count`; a negative count gives 0.
  explicit TbSemaphore(int count);
  // A new semaphore of count 1; nothing is copied.
  TbSemaphore(const TbSemaphore&);
  // Does nothing.
  TbSemaphore& operator=(const TbSemaphore&);
  // REQUIRES: no thread waits in Lock().
  virtual ~TbSemaphore();

  // Blocks until the count is positive, then lowers it by one. An
  // interrupted wait returns without lowering it.
  void Lock();
  // Lowers the count by one if it is positive; false if it was 0.
  bool TryLock();
  // Raises the count by one.
  void Unlock();

  // For count >= 1 empties the semaphore without blocking and raises it to
  // `count`; otherwise does nothing.
  void Set(int count);
  int Get();
  // For count >= 1 lowers the count by up to `count`, never below 0 and
  // without blocking; otherwise does nothing.
  void Decrease(int count);
  // For count >= 1 raises the count by `count`; otherwise does nothing.
  void Increase(int count);

 private:
  sem_t semaphore_;
};

#endif  // TBJAVA_FOUNDATION_EVENT_H_
