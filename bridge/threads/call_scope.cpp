#include "bridge/threads/call_scope.h"

#include <atomic>
#include <utility>

#include "bridge/threads/attach.h"
#include "bridge/threads/fences.h"
#include "bridge/threads/reclaim.h"
#include "foundation/pause.h"

namespace {

// The gate: calls that begin fail while TbFreeJava runs, and for good once
// it left the VM running.
enum Gate : int { kOpen, kClosing, kClosed };
std::atomic<int> gate{kOpen};

}  // namespace

TbCallScope::TbCallScope(const char* entry) {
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
    if (const int closed = gate.load(std::memory_order_relaxed)) {
      state->in_call.store(0, std::memory_order_release);
      refusal_ = closed == kClosed ? Refusal::kVmLeftRunning : Refusal::kShutdown;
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
  if (entry != nullptr) Name(entry);
  ++state->calls;
  state_ = state;
}

TbCallScope::~TbCallScope() {
  if (frame_ == nullptr) return;
  for (auto& pin : frame_->pins) TbUnpin(pin);
  if (named_) frame_->entry.store(nullptr, std::memory_order_relaxed);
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
    case Refusal::kVmLeftRunning:
      return "the library has shut down: TbFreeJava left the Java VM running, as it could not "
             "end it (its messages said why)";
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
  gate.store(kClosing, std::memory_order_relaxed);
  TbHeavyFence();
}

bool TbWaitForCalls(const TbThreadState* self, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool busy = false;
    {
      TbThreadScan scan;
      for (const TbThreadState* state = scan.first(); state != nullptr && !busy;
           state = state->next) {
        busy = state != self && state->in_call.load(std::memory_order_acquire) != 0;
      }
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    TbPause(1000);
  }
}

void TbEndShutdown() { gate.store(kOpen, std::memory_order_release); }

void TbStayShutDown() { gate.store(kClosed, std::memory_order_release); }

std::vector<TbOpenCall> TbOpenCalls(const TbThreadState* self) {
  std::vector<TbOpenCall> calls;
  TbThreadScan scan;
  for (const TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    if (state == self || state->in_call.load(std::memory_order_acquire) == 0) continue;
    TbOpenCall call{state->thread_id, state->created_vm.load(std::memory_order_relaxed), {}, {}};
    // The outermost call is open; a deeper one shows by its entry or a pin.
    // A call that ended left neither, and no deeper one is open then.
    bool open = true;
    state->ForEachFrame([&](const TbCallFrame& frame) {
      if (!open) return;
      const char* entry = frame.entry.load(std::memory_order_relaxed);
      const void* pins[kTbPinsPerFrame];
      bool pinned = false;
      for (int i = 0; i < kTbPinsPerFrame; ++i) {
        pins[i] = frame.pins[i].load(std::memory_order_acquire);
        pinned = pinned || pins[i] != nullptr;
      }
      open = call.entries.empty() || entry != nullptr || pinned;
      if (!open) return;
      call.entries.push_back(entry);
      call.pins.insert(call.pins.end(), pins, pins + kTbPinsPerFrame);
    });
    calls.push_back(std::move(call));
  }
  return calls;
}
