/*
 * Holds the gate that lets calls in or refuses them, and the scans by which shutdown waits for the
 * calls inside and lists them. A call marks in_call in its own thread's state and then tests the
 * gate; shutdown sets the gate and then scans in_call of the other threads. A fence stands between
 * the two steps on both sides. The rest is the out-of-line part of TbCallScope: the due reclaim
 * pass, the end of the outermost call, and the reason for a refusal.
 */
#include "bridge/threads/call_scope.h"

#include <atomic>
#include <utility>

#include "bridge/threads/attach.h"
#include "bridge/threads/fences.h"
#include "bridge/threads/reclaim.h"
#include "foundation/pause.h"

namespace tb_call_scope {
// The constructor of TbCallScope refuses on any value but 0, so kOpen must stay the enumerator
// with that value.
std::atomic<int> gate{kOpen};
}  // namespace tb_call_scope

using tb_call_scope::gate;
using tb_call_scope::kClosed;
using tb_call_scope::kClosing;
using tb_call_scope::kOpen;

void TbCallScope::ReclaimDue(TbThreadState* state) {
  // Acquires what the marking pass put back before it marked the thread:
  // the pass run here finds it.
  state->reclaim_due.exchange(false, std::memory_order_acquire);
  // The mark is cleared before the pass, so one set while the pass runs stays for a later call.
  TbReclaim();
}

void TbCallScope::EndOutermost() { TbEndOutermostCall(state_, env_, settled_); }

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
  TbThreadState* state = TbThreadStateIfAny();
  if (state == nullptr || state->calls == 0) return nullptr;
  return &state->Frame(state->calls - 1);
}

// The heavy fence pairs with the light one in the constructor of TbCallScope: a call that still
// read kOpen has its in_call visible to the scans that follow. Without it a call could slip past
// both sides.
void TbBeginShutdown() {
  gate.store(kClosing, std::memory_order_relaxed);
  TbHeavyFence();
}

// Scans at least once, even when the deadline has passed. The scan ends before the pause, so that
// its lock is not held while waiting.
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
      // The outermost frame is taken even with a null entry. With frames "TbsRender", null without
      // pins, and any third, entries holds "TbsRender" alone: the first bare frame ends the list.
      open = call.entries.empty() || entry != nullptr || pinned;
      if (!open) return;
      call.entries.push_back(entry);
      call.pins.insert(call.pins.end(), pins, pins + kTbPinsPerFrame);
    });
    calls.push_back(std::move(call));
  }
  return calls;
}
