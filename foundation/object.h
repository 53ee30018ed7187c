// Base object and mutex of the foundation.
//
// TbMutex wraps one POSIX mutex with default attributes (not recursive).
// TbObject is the base class of the library's long-lived objects and gives
// each of them a lock of its own. TbLock is the scope guard that every
// locked region of the library uses.

#ifndef TBJAVA_FOUNDATION_OBJECT_H_
#define TBJAVA_FOUNDATION_OBJECT_H_

#include <pthread.h>

// A plain, non-recursive POSIX mutex.
// Thread-safe: may be locked from any thread; must be unlocked by the thread
// that locked it. A thread that locks it twice blocks for ever.
class TbMutex {
 public:
  TbMutex();
  // A copy is a new, independent, unlocked mutex: nothing of the source is
  // copied or touched.
  TbMutex(const TbMutex&);
  // Does nothing: both objects keep their own mutexes.
  TbMutex& operator=(const TbMutex&);
  // Releases the mutex if the destroying thread (or nobody) holds it, then
  // destroys it. REQUIRES: no other thread holds the mutex.
  virtual ~TbMutex();

  void Lock();
  // REQUIRES: the calling thread holds the mutex.
  void Unlock();

  // The POSIX mutex itself, for waits on a condition variable. The mutex
  // stays owned by this object.
  pthread_mutex_t* NativeHandle() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// Base of the library's long-lived objects: a lock and a flag that records
// that it is taken. Derived classes bracket every access to their shared state
// with Lock() and Unlock() (or a TbLock guard) on every path out.
class TbObject {
 public:
  TbObject() : locked_(false) {}
  virtual ~TbObject() {}

  void Lock() {
    lock_.Lock();
    locked_ = true;
  }
  // REQUIRES: the calling thread holds the object's lock.
  void Unlock() {
    locked_ = false;
    lock_.Unlock();
  }
  // True while the object's lock is taken through Lock(). Informational only:
  // it is written under the lock and may be stale when read without it.
  bool IsLocked() const { return locked_; }

 private:
  TbMutex lock_;
  bool locked_;
};

// Scope guard for anything with Lock() and Unlock(): TbMutex, TbObject and
// their kin. Locks on construction, unlocks on destruction.
template <typename Lockable>
class TbLock {
 public:
  explicit TbLock(Lockable& lockable) : lockable_(lockable) { lockable_.Lock(); }
  ~TbLock() { lockable_.Unlock(); }
  TbLock(const TbLock&) = delete;
  TbLock& operator=(const TbLock&) = delete;

 private:
  Lockable& lockable_;
};

#endif  // TBJAVA_FOUNDATION_OBJECT_H_
