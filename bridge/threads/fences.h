// Fences for the few places where one thread publishes a value and another
// must see it before it acts (the shutdown gate, pins): an asymmetric pair
// that keeps the common side, on the path of every call, down to a compiler
// barrier where the kernel offers membarrier(2) with expedited private
// barriers, and to a full fence elsewhere.
//
// A store followed by TbLightFence() on one thread and a store followed by
// TbHeavyFence() on another cannot both miss each other's store in their
// next loads.

#ifndef TBJAVA_BRIDGE_THREADS_FENCES_H_
#define TBJAVA_BRIDGE_THREADS_FENCES_H_

#include <atomic>

namespace tb_fences {
// Set once at load, before any thread can reach the library; never changed.
extern bool expedited;
}  // namespace tb_fences

// The cheap side. Thread-safe.
inline void TbLightFence() {
  if (tb_fences::expedited) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The costly side: a system call that makes every thread of the process
// pass a full barrier. Thread-safe.
void TbHeavyFence();

#endif  // TBJAVA_BRIDGE_THREADS_FENCES_H_
