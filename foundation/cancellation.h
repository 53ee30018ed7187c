// Scopes in which the calling thread cannot be cancelled.

#ifndef TBJAVA_FOUNDATION_CANCELLATION_H_
#define TBJAVA_FOUNDATION_CANCELLATION_H_

#include <pthread.h>

// Disables cancellation of the calling thread for its lifetime, then puts
// back the state it found. A pending request takes effect at the next
// cancellation point after the scope.
// Not thread-safe: belongs to the thread that made it.
class TbCancellationDisabled {
 public:
  TbCancellationDisabled() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~TbCancellationDisabled() { pthread_setcancelstate(previous_, nullptr); }
  TbCancellationDisabled(const TbCancellationDisabled&) = delete;
  TbCancellationDisabled& operator=(const TbCancellationDisabled&) = delete;

 private:
  int previous_;
};

// Holds cancellation of the calling thread off from its construction to
// Release(): a request made meanwhile is acted on by Release() itself, which
// is then a cancellation point (the thread's unwind begins there), provided
// the thread had cancellation enabled when the scope began. Scopes nest:
// only the outermost one acts. A scope destroyed without Release() (an
// exception passing) only puts the state back.
// Not thread-safe: belongs to the thread that made it.
class TbCancellationHeld {
 public:
  TbCancellationHeld() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~TbCancellationHeld() {
    if (!released_) pthread_setcancelstate(previous_, nullptr);
  }
  TbCancellationHeld(const TbCancellationHeld&) = delete;
  TbCancellationHeld& operator=(const TbCancellationHeld&) = delete;

  // REQUIRES: called once, with no object on the way out that must not be
  // unwound (the caller's remaining locals are destroyed by the unwind).
  void Release() {
    released_ = true;
    pthread_setcancelstate(previous_, nullptr);
    if (previous_ == PTHREAD_CANCEL_ENABLE) pthread_testcancel();
  }

 private:
  int previous_;
  bool released_ = false;
};

#endif  // TBJAVA_FOUNDATION_CANCELLATION_H_
