// What the library keeps for each host thread that enters it, and the scope
// of one entry-point call.
//
// Every entry point that may run Java code opens a TbCallScope. The scope
// counts the thread's nested calls, so that the end of the outermost one is
// known (the thread is then detached or left attached, and its context
// released or parked), and it publishes that the thread is inside the
// library with a write to the thread's own state only. Shutdown uses that to
// wait for the calls in flight, and the service registry to tell when no
// call can still reach a service it removed. The path of a call takes no
// lock and writes no memory that other threads write.

#ifndef TBJAVA_BRIDGE_THREAD_STATE_H_
#define TBJAVA_BRIDGE_THREAD_STATE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class TbJavaInt;

// One host thread as the library sees it. Created on the thread's first use
// of the library, destroyed when the thread ends.
// Thread-safety: used only by its own thread, except `active`, which other
// threads read, and `context`, which shutdown may release (it then moves
// ThreadList's generation on, which voids `context`).
struct TbThreadState {
  // The epoch the thread saw when its outermost call began; 0 while it is
  // in no call. Alone on its cache line: only its own thread writes it.
  alignas(64) std::atomic<uint64_t> active{0};

  int calls = 0;                    // entry-point calls open on the thread
  bool used_vm = false;             // the open calls reached the VM
  bool detach_requested = false;    // TbDetachThread during a call
  bool owns_attachment = false;     // the library attached the thread
  bool daemon = false;              // ... as a daemon thread
  uint64_t attachment_vm = 0;       // the VM generation it attached to
  TbJavaInt* context = nullptr;     // the thread's context; parked at depth 0
  uint64_t context_generation = 0;  // ThreadList generation of `context`
  std::deque<std::string> texts;    // scratch texts, one per call depth (stay put as it grows)
  std::string last_error;           // why the last entry-point call failed
  int last_error_depth = 0;         // `calls` when it was set

  TbThreadState* next = nullptr;  // all states, for the scans
  TbThreadState* prev = nullptr;
};

// The calling thread's state, made on first use; null only when no memory
// can be had for it.
TbThreadState* TbOwnThreadState();

// The calling thread's state, or null when it has none yet.
TbThreadState* TbPeekThreadState();

// The generation of the VM: moved on each time a VM is destroyed, so that an
// attachment made to an earlier VM is never undone on a later one.
uint64_t TbVmGeneration();

// Runs `detach` for the ending thread under the lock that TbFreeJava takes
// before it destroys the VM, unless the attachment belongs to a VM that is
// gone, or the thread is a daemon and the VM is being destroyed (the VM does
// not wait for daemon threads).
// REQUIRES: called only from the thread-exit clean-up.
void TbDetachAtThreadExit(TbThreadState* state, void (*detach)());

// Shutdown's side of the calls in flight and of thread exits.
// REQUIRES: only TbFreeJava calls these, in this order.
void TbBeginShutdown();                       // new calls fail from here on
void TbWaitForCalls(const TbThreadState* self);  // until no other thread is in a call
void TbCloseDaemonDetaches();                 // before DestroyJavaVM
void TbEndShutdown();                         // after the VM is gone

// Epochs for the deferred destruction of what a call may still reach.
// Something removed at TbRetireEpoch() == e may be destroyed once
// TbOldestCallEpoch(self) > e: no call that began before the removal is
// still open, the caller's own excepted.
uint64_t TbRetireEpoch();
uint64_t TbOldestCallEpoch(const TbThreadState* self);

// The scope of one entry-point call on the calling thread. ok() is false
// when the library is shutting down (or no thread state can be had): the
// entry point then fails at once.
// Not thread-safe: belongs to its thread; scopes nest.
class TbCallScope {
 public:
  TbCallScope();
  ~TbCallScope();
  TbCallScope(const TbCallScope&) = delete;
  TbCallScope& operator=(const TbCallScope&) = delete;

  bool ok() const { return state_ != nullptr; }
  // REQUIRES: ok().
  TbThreadState* state() const { return state_; }
  // A scratch text of this call, kept between calls so that its memory is
  // reused. REQUIRES: ok().
  std::string& Text() { return state_->texts[state_->calls - 1]; }

 private:
  TbThreadState* state_;
};

// Ends the thread's use of the library when its outermost call returns or
// its last context is popped outside any call: detaches the thread or leaves
// it attached, releases or parks its context. Defined with the contexts.
void TbEndOfThreadUse(TbThreadState* state);

// Releases what the ending thread still holds: defined with the contexts,
// called once per thread from the thread-exit clean-up.
void TbThreadEnded(TbThreadState* state);

#endif  // TBJAVA_BRIDGE_THREAD_STATE_H_
