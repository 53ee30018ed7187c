#include "bridge/threads/call_scope.h"

#include <atomic>

#include "bridge/threads/attach.h"
#include "bridge/threads/fences.h"
#include "bridge/threads/reclaim.h"
#include "foundation/pause.h"

namespace {

// Set while TbFreeJava runs: calls that begin fail.
std::atomic<bool> closing{false};

}  // namespace

TbCallScope::TbCallScope() {
  if (TbInForkedChild()) {
    refusal_ = Refusal::kForked;
    return;
  }
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) {
    refusal_ = Refusal::kNoMemory;
    return;
  }
  const bool outermost = state->calls == 0;
  if (outermost) {
    // Shutdown either sees this call or the call sees that shutdown began.
    state->in_call.store(1, std::memory_order_relaxed);
    TbLightFence();
    if (closing.load(std::memory_order_relaxed)) {
      state->in_call.store(0, std::memory_order_release);
      refusal_ = Refusal::kShutdown;
      return;
    }
    state->used_vm = false;
  }
  try {
    frame_ = &state->Frame(state->calls);
  } catch (...) {
    if (outermost) state->in_call.store(0, std::memory_order_release);
    refusal_ = Refusal::kNoMemory;
    return;
  }
  ++state->calls;
  state_ = state;
}

TbCallScope::~TbCallScope() {
  if (frame_ == nullptr) return;
  for (auto& pin : frame_->pins) TbUnpin(pin);
  // A pass that marked the thread before the pins were let go is run here.
  TbLightFence();
  if (state_->reclaim_due.load(std::memory_order_relaxed)) {
    state_->reclaim_due.store(false, std::memory_order_relaxed);
    TbReclaim();
  }
  if (state_->calls == 1) TbDetachOrPark(state_);
  if (--state_->calls == 0) state_->in_call.store(0, std::memory_order_release);
}

std::string TbCallScope::Why() const {
  switch (refusal_) {
    case Refusal::kNoMemory:
      return "no memory for the thread's state";
    case Refusal::kShutdown:
      return "the library is shutting down: TbFreeJava is running";
    case Refusal::kForked:
      return "the process is a child forked from a process that used the library: its Java VM "
             "and threads are not in the child";
    case Refusal::kNone:
      break;
  }
  return std::string();
}

TbCallFrame* TbCurrentCallFrame() {
  TbThreadState* state = TbPeekThreadState();
  if (state == nullptr || state->calls == 0) return nullptr;
  return &state->Frame(state->calls - 1);
}

void TbBeginShutdown() {
  closing.store(true, std::memory_order_relaxed);
  TbHeavyFence();
}

void TbWaitForCalls(const TbThreadState* self) {
  for (;;) {
    bool busy = false;
    {
      TbThreadScan scan;
      for (const TbThreadState* state = scan.first(); state != nullptr && !busy;
           state = state->next) {
        busy = state != self && state->in_call.load(std::memory_order_acquire) != 0;
      }
    }
    if (!busy) return;
    TbPause(1000);
  }
}

void TbEndShutdown() { closing.store(false, std::memory_order_release); }
