#include "foundation/event.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

TbEvent::TbEvent() : TbEvent(false) {}

TbEvent::TbEvent(bool auto_reset)
    : value_(0), auto_reset_(auto_reset), signaled_(false), held_(false) {
  pthread_cond_init(&cond_, nullptr);
}

TbEvent::TbEvent(const TbEvent& other) : TbEvent(other.auto_reset_) {}

TbEvent& TbEvent::operator=(const TbEvent& other) {
  auto_reset_ = other.auto_reset_;
  return *this;
}

TbEvent::~TbEvent() {
  // A destroying thread that holds the event must not lock it again; any
  // other waits here for a short operation in progress to end. mutex_ is
  // released by its own destructor.
  if (!held_) mutex_.Lock();
  pthread_cond_destroy(&cond_);
}

int TbEvent::Lock(int timeout) {
  mutex_.Lock();
  // held_ is set on every way out (a wait releases the mutex meanwhile), so
  // that the destructor never takes the mutex again for a caller that holds
  // it.
  if (signaled_ || timeout == 0) {
    held_ = true;
    return signaled_ ? 0 : -3;
  }

  int result = 0;
  if (timeout < 0) {
    pthread_cond_wait(&cond_, mutex_.NativeHandle());
  } else {
    timeval now;
    gettimeofday(&now, nullptr);
    timespec deadline;
    deadline.tv_sec = now.tv_sec + timeout / 1000;
    deadline.tv_nsec = (now.tv_usec + (timeout % 1000) * 1000L) * 1000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      deadline.tv_sec += 1;
    }
    const int error = pthread_cond_timedwait(&cond_, mutex_.NativeHandle(), &deadline);
    if (error != 0) result = error == ETIMEDOUT ? -2 : -1;
  }
  if (!signaled_) result = -3;
  held_ = true;
  return result;
}

void TbEvent::Unlock() {
  if (auto_reset_) signaled_ = false;
  held_ = false;
  mutex_.Unlock();
}

void TbEvent::Signal(int value) {
  TbLock<TbMutex> guard(mutex_);
  value_ = value;
  signaled_ = true;
  pthread_cond_broadcast(&cond_);
}

void TbEvent::Reset() {
  TbLock<TbMutex> guard(mutex_);
  signaled_ = false;
}

void TbEvent::ResetInside() { signaled_ = false; }

bool TbEvent::IsSignaled() {
  TbLock<TbMutex> guard(mutex_);
  return signaled_;
}

TbSemaphore::TbSemaphore() : TbSemaphore(1) {}

TbSemaphore::TbSemaphore(int count) {
  // sem_init rejects a negative count and would leave the semaphore unusable.
  sem_init(&semaphore_, 0, count > 0 ? static_cast<unsigned>(count) : 0u);
}

TbSemaphore::TbSemaphore(const TbSemaphore&) : TbSemaphore(1) {}

TbSemaphore& TbSemaphore::operator=(const TbSemaphore&) { return *this; }

TbSemaphore::~TbSemaphore() { sem_destroy(&semaphore_); }

void TbSemaphore::Lock() { sem_wait(&semaphore_); }

bool TbSemaphore::TryLock() { return sem_trywait(&semaphore_) == 0; }

void TbSemaphore::Unlock() { sem_post(&semaphore_); }

void TbSemaphore::Set(int count) {
  if (count < 1) return;
  while (TryLock()) {
  }
  Increase(count);
}

int TbSemaphore::Get() {
  int count = 0;
  sem_getvalue(&semaphore_, &count);
  return count;
}

void TbSemaphore::Decrease(int count) {
  for (int i = 0; i < count && TryLock(); ++i) {
  }
}

void TbSemaphore::Increase(int count) {
  for (int i = 0; i < count; ++i) Unlock();
}
