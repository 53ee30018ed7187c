#include "foundation/object.h"

TbMutex::TbMutex() { pthread_mutex_init(&mutex_, nullptr); }

TbMutex::TbMutex(const TbMutex&) { pthread_mutex_init(&mutex_, nullptr); }

TbMutex& TbMutex::operator=(const TbMutex&) { return *this; }

TbMutex::~TbMutex() {
  // Unlocking a default mutex that nobody holds is undefined, so make sure the
  // destroying thread holds it first: trylock takes a free mutex and fails
  // with EBUSY on one that this thread already holds.
  pthread_mutex_trylock(&mutex_);
  pthread_mutex_unlock(&mutex_);
  pthread_mutex_destroy(&mutex_);
}

void TbMutex::Lock() { pthread_mutex_lock(&mutex_); }

void TbMutex::Unlock() { pthread_mutex_unlock(&mutex_); }
