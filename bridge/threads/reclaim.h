// Deferred destruction of what a change removed while calls may still reach
// it (a service that exited, a replaced map of services).
//
// A call pins each object it reaches through a shared structure in a pin of
// its frame (thread_state.h): a store into its own thread's memory, then a
// check that the object is still published. The change that removes an
// object retires it here; a reclaim pass destroys every retired object that
// no pin names, in batches per destroy function, outside every lock. So a
// call holds up only what it pins itself: a call blocked in one service
// never keeps another one alive.
//
// Passes run when something is retired (at once on a thread outside any
// call, else when the retiring thread's call scope ends), and when a call
// lets go of a pin that held up a pass: the pass marks the pinning thread,
// which runs the next pass as its scope ends (the marking pass runs again
// itself when every pinning thread may have let go before it could see its
// mark). No timer decides.

#ifndef TBJAVA_BRIDGE_THREADS_RECLAIM_H_
#define TBJAVA_BRIDGE_THREADS_RECLAIM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/threads/fences.h"

// Destroys `count` retired objects that were retired with it. Must not
// throw.
using TbDestroyBatch = void (*)(void* const* objects, size_t count);

// One object on its way to destruction.
struct TbRetired {
  void* object;
  TbDestroyBatch destroy;
  TbRetired* next;
};

// The record for retiring `object`, made ahead so that a change can give
// up before it publishes anything; null when no memory can be had.
std::unique_ptr<TbRetired> TbPrepareRetire(void* object, TbDestroyBatch destroy);

// Hands the object over for destruction once no pin names it.
// REQUIRES: the object is no longer reachable by calls that begin from now
// on (it was unpublished before this call).
void TbRetire(std::unique_ptr<TbRetired> retired);

// Asks for a pass: runs one at once when the calling thread is in no call,
// else when its current call scope ends.
void TbRequestReclaim();

// Runs a pass on the calling thread over what is retired now (another
// thread's pass takes what it found before). Destruction runs on the calling
// thread.
// REQUIRES: the calling thread holds no pin of its own on what it expects
// to be destroyed, and no lock of the library.
void TbReclaim();

// Destroys everything retired, pinned or not.
// REQUIRES: no other thread is inside the library (shutdown).
void TbReclaimAll();

// Waits until no call on another thread pins `object`; false when
// `deadline` came first. Pins of the calling thread are not waited for.
// REQUIRES: `object` is unpublished (no call that begins from now on can
// reach it); the calling thread holds no lock of the library.
bool TbWaitUntilUnpinned(const void* object, std::chrono::steady_clock::time_point deadline);

// True when one of the calling thread's calls other than its innermost one
// pins `object`: the thread is inside a call that reached it and re-entered
// the library from a host callback.
bool TbPinnedByOuterCall(const void* object);

// Objects retired and not yet destroyed. Thread-safe.
size_t TbRetiredCount();

// The longest that one pass has taken so far, in nanoseconds: the time a
// call spends on reclamation at its end. Thread-safe.
int64_t TbLongestReclaimPassNs();

// Publishes that the calling thread's call reaches `object` through `pin`;
// the caller then checks that the object is still published (a removal
// that it missed may have retired it) and tries again if not. A release
// store: what the call read through the pin's earlier object comes before
// the new value, which a pass reads with acquire before it destroys that
// object.
inline void TbPin(std::atomic<const void*>& pin, const void* object) {
  pin.store(object, std::memory_order_release);
  TbLightFence();
}

// Lets go of `pin`.
inline void TbUnpin(std::atomic<const void*>& pin) {
  pin.store(nullptr, std::memory_order_release);
}

#endif  // TBJAVA_BRIDGE_THREADS_RECLAIM_H_
