// The scope of one entry-point call, and shutdown's gate.
//
// Every entry point that may run Java code opens a TbCallScope. The scope
// counts the thread's nested calls, so that the end of the outermost one is
// known (the thread is then detached or left attached, and its context
// released or parked: attach.h), gives each call depth a frame with a
// scratch text and the pins of reclamation, and publishes that the thread is
// inside the library with a store into the thread's own state and a light
// fence. Shutdown closes the gate, then waits until no other thread is
// inside. The path of a call takes no lock and writes no memory that other
// threads write.

#ifndef TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_
#define TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_

#include <string>

#include "bridge/threads/thread_state.h"

// Not thread-safe: belongs to its thread; scopes nest.
class TbCallScope {
 public:
  TbCallScope();
  // Lets go of the frame's pins, runs a reclaim pass when one is due, and at
  // the end of the outermost call ends the thread's use of the library.
  ~TbCallScope();
  TbCallScope(const TbCallScope&) = delete;
  TbCallScope& operator=(const TbCallScope&) = delete;

  // False when the call may not begin: the library is shutting down, the
  // process is a forked child, or no memory can be had for the thread's
  // state. The entry point then fails at once with Why().
  bool ok() const { return frame_ != nullptr; }
  std::string Why() const;

  // REQUIRES: ok().
  TbThreadState* state() const { return state_; }
  // This call's frame: its pins and its scratch text, which keeps its
  // memory between calls. REQUIRES: ok().
  TbCallFrame& frame() const { return *frame_; }
  std::string& Text() const { return frame_->text; }

 private:
  enum class Refusal { kNone, kNoMemory, kShutdown, kForked };
  TbThreadState* state_ = nullptr;
  TbCallFrame* frame_ = nullptr;
  Refusal refusal_ = Refusal::kNone;
};

// The frame of the calling thread's innermost open call, or null outside
// any call. Takes no lock.
TbCallFrame* TbCurrentCallFrame();

// Shutdown's side of the calls in flight.
// REQUIRES: only TbFreeJava calls these, in this order.
void TbBeginShutdown();                          // calls that begin from here on fail
void TbWaitForCalls(const TbThreadState* self);  // until no other thread is in a call
void TbEndShutdown();                            // after the VM is gone

#endif  // TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_
