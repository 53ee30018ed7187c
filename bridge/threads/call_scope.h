// The scope of one entry-point call, and shutdown's gate.
//
// Every entry point that may run Java code opens a TbCallScope. The scope
// counts the thread's nested calls, so that the end of the outermost one is
// known (the thread is then detached or left attached, and its context
// released or parked: attach.h), gives each call depth a frame with a
// scratch text and the pins of reclamation, and publishes that the thread is
// inside the library with a store into the thread's own state and a light
// fence. Shutdown closes the gate, then waits until no other thread is
// inside, or until its time is up: then it names the calls still open from
// what their frames record (what each call is, what it pins) and leaves the
// gate closed for good. The path of a call takes no lock and writes no
// memory that other threads write.

#ifndef TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_
#define TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_

#include <jni.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/threads/fences.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_state.h"

namespace tb_call_scope {
// The gate: calls that begin fail while TbFreeJava runs, and for good once
// it left the VM running.
enum Gate : int { kOpen, kClosing, kClosed };
extern std::atomic<int> gate;
}  // namespace tb_call_scope

// Not thread-safe: belongs to its thread; scopes nest.
class TbCallScope {
 public:
  // `entry` says what the call is, for shutdown's report of the calls still
  // open ("TbsRender"); it must outlive the call (a literal). Null, for the
  // call that must cost least, an ordinary TbsCommand: that is what a
  // report takes a call to be when it says nothing.
  explicit TbCallScope(const char* entry = nullptr);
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
  // Says more precisely what the call is, once it is known ("TbsCommand
  // TB_INIT_SERVICE"); a literal, as for the constructor. REQUIRES: ok().
  void Name(const char* entry) {
    frame_->entry.store(entry, std::memory_order_relaxed);
    named_ = true;
  }

  // What the call knows for its end, so that the end of the outermost call
  // asks the VM nothing again: the thread's environment in this call, and,
  // once its Java work is done, that it left no exception pending.
  void Reached(JNIEnv* env) { env_ = env; }
  void Settled() { settled_ = true; }

 private:
  enum class Refusal { kNone, kNoMemory, kShutdown, kVmLeftRunning, kForked };
  // The end of the outermost call: the thread detached or parked.
  void EndOutermost();
  // A pass that marked the thread, run as the call lets go.
  static void ReclaimDue(TbThreadState* state);

  TbThreadState* state_ = nullptr;
  TbCallFrame* frame_ = nullptr;
  Refusal refusal_ = Refusal::kNone;
  bool named_ = false;    // the frame's entry is set
  bool settled_ = false;  // no exception is pending
  JNIEnv* env_ = nullptr;
};

// Inline, for the path of every call.
TB_EXPORTED_INLINE TbCallScope::TbCallScope(const char* entry) {
  if (TbInForkedChildInline()) {
    refusal_ = Refusal::kForked;
    return;
  }
  TbThreadState* state = TbThreadStateMade();
  if (state == nullptr) {
    refusal_ = Refusal::kNoMemory;
    return;
  }
  const bool outermost = state->calls == 0;
  if (outermost) {
    // Shutdown either sees this call or the call sees that shutdown began.
    state->in_call.store(1, std::memory_order_relaxed);
    TbLightFence();
    if (const int closed = tb_call_scope::gate.load(std::memory_order_relaxed)) {
      state->in_call.store(0, std::memory_order_release);
      refusal_ = closed == tb_call_scope::kClosed ? Refusal::kVmLeftRunning : Refusal::kShutdown;
      return;
    }
    state->used_vm = false;
  }
  try {
    frame_ = &state->FrameAt(state->calls);
  } catch (...) {
    if (outermost) state->in_call.store(0, std::memory_order_release);
    refusal_ = Refusal::kNoMemory;
    return;
  }
  if (entry != nullptr) Name(entry);
  ++state->calls;
  state_ = state;
}

TB_EXPORTED_INLINE TbCallScope::~TbCallScope() {
  if (frame_ == nullptr) return;
  for (auto& pin : frame_->pins) TbUnpin(pin);
  if (named_) frame_->entry.store(nullptr, std::memory_order_relaxed);
  // A pass that marked the thread before the pins were let go is run here.
  TbLightFence();
  if (state_->reclaim_due.load(std::memory_order_relaxed)) ReclaimDue(state_);
  if (state_->calls == 1) EndOutermost();
  if (--state_->calls == 0) state_->in_call.store(0, std::memory_order_release);
}

// The frame of the calling thread's innermost open call, or null outside
// any call. Takes no lock.
TbCallFrame* TbCurrentCallFrame();

// Shutdown's side of the calls in flight.
// REQUIRES: only TbFreeJava calls these, in this order: TbBeginShutdown, then
// TbWaitForCalls, then TbEndShutdown once the VM is gone, or TbStayShutDown
// when it is left running.
void TbBeginShutdown();  // calls that begin from here on fail
// Waits until no other thread than `self` is in a call; false when
// `deadline` came first.
bool TbWaitForCalls(const TbThreadState* self, std::chrono::steady_clock::time_point deadline);
void TbEndShutdown();   // calls may begin again (and find no VM)
void TbStayShutDown();  // calls that begin fail for good: the VM was left running

// A call still open on another thread, as shutdown names it: what its
// frames record, outermost first.
struct TbOpenCall {
  long thread_id;                    // the thread's id in the system
  bool created_vm;                   // the thread created the VM
  std::vector<const char*> entries;  // what each open call depth is (null: a TbsCommand)
  std::vector<const void*> pins;     // what they pin, kTbPinsPerFrame for each
};
// The calls open now on threads other than `self`. The pins may name
// objects that are gone already: they are for comparison only.
std::vector<TbOpenCall> TbOpenCalls(const TbThreadState* self);

#endif  // TBJAVA_BRIDGE_THREADS_CALL_SCOPE_H_
