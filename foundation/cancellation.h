// A scope in which the calling thread cannot be cancelled.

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

#endif  // TBJAVA_FOUNDATION_CANCELLATION_H_
