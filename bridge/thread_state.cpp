#include "bridge/thread_state.h"

#include <pthread.h>

#include <limits>
#include <new>

#include "foundation/object.h"
#include "foundation/pause.h"

namespace {

// Moved on by every removal that must outlive the calls that began before
// it; read (never written) by every outermost call.
std::atomic<uint64_t> epoch{1};
// Set while TbFreeJava runs: new calls fail.
std::atomic<bool> closing{false};
std::atomic<uint64_t> vm_generation{1};

// All thread states, and the thread-exit clean-up. Made on first use and
// never destroyed: thread exits may still run while the process ends.
class Registry {
 public:
  Registry() : key_ok_(pthread_key_create(&key_, &Registry::ThreadExit) == 0) {}

  bool Add(TbThreadState* state) {
    if (!key_ok_) return false;
    {
      TbLock<TbMutex> lock(lock_);
      state->next = head_;
      if (head_ != nullptr) head_->prev = state;
      head_ = state;
    }
    return pthread_setspecific(key_, state) == 0;
  }

  // Calls `visit(state)` for every state but `self` under the registry's
  // lock; stops when it returns false.
  template <typename Visit>
  void ForOthers(const TbThreadState* self, Visit&& visit) {
    TbLock<TbMutex> lock(lock_);
    for (TbThreadState* state = head_; state != nullptr; state = state->next) {
      if (state != self && !visit(*state)) return;
    }
  }

  TbMutex& exit_lock() { return exit_lock_; }
  bool daemon_detaches_closed = false;  // guarded by exit_lock()

 private:
  void Remove(TbThreadState* state) {
    TbLock<TbMutex> lock(lock_);
    if (state->prev != nullptr) state->prev->next = state->next;
    if (state->next != nullptr) state->next->prev = state->prev;
    if (head_ == state) head_ = state->next;
  }

  static void ThreadExit(void* value);

  TbMutex lock_;
  TbThreadState* head_ = nullptr;  // guarded by lock_
  TbMutex exit_lock_;
  pthread_key_t key_;
  const bool key_ok_;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Read several times by every call: one pointer in the static TLS block,
// which glibc keeps room for in libraries loaded with dlopen, is reached
// without a call to __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local TbThreadState* own_state = nullptr;

void Registry::ThreadExit(void* value) {
  auto* state = static_cast<TbThreadState*>(value);
  TbThreadEnded(state);
  own_state = nullptr;
  TheRegistry().Remove(state);
  delete state;
}

}  // namespace

TbThreadState* TbOwnThreadState() {
  if (own_state != nullptr) return own_state;
  auto* state = new (std::nothrow) TbThreadState;
  if (state == nullptr) return nullptr;
  if (!TheRegistry().Add(state)) {
    // Without the thread-exit clean-up the state would outlive its thread.
    delete state;
    return nullptr;
  }
  own_state = state;
  return state;
}

TbThreadState* TbPeekThreadState() { return own_state; }

uint64_t TbVmGeneration() { return vm_generation.load(std::memory_order_acquire); }

void TbDetachAtThreadExit(TbThreadState* state, void (*detach)()) {
  Registry& registry = TheRegistry();
  TbLock<TbMutex> lock(registry.exit_lock());
  if (state->daemon && registry.daemon_detaches_closed) return;
  if (state->attachment_vm != TbVmGeneration()) return;
  detach();
}

void TbBeginShutdown() { closing.store(true, std::memory_order_seq_cst); }

void TbWaitForCalls(const TbThreadState* self) {
  for (;;) {
    bool busy = false;
    TheRegistry().ForOthers(self, [&](const TbThreadState& state) {
      busy = state.active.load(std::memory_order_seq_cst) != 0;
      return !busy;
    });
    if (!busy) return;
    TbPause(1000);
  }
}

void TbCloseDaemonDetaches() {
  Registry& registry = TheRegistry();
  TbLock<TbMutex> lock(registry.exit_lock());
  registry.daemon_detaches_closed = true;
}

void TbEndShutdown() {
  Registry& registry = TheRegistry();
  {
    TbLock<TbMutex> lock(registry.exit_lock());
    vm_generation.fetch_add(1, std::memory_order_acq_rel);
    registry.daemon_detaches_closed = false;
  }
  closing.store(false, std::memory_order_seq_cst);
}

uint64_t TbRetireEpoch() { return epoch.fetch_add(1, std::memory_order_seq_cst); }

uint64_t TbOldestCallEpoch(const TbThreadState* self) {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  TheRegistry().ForOthers(self, [&](const TbThreadState& state) {
    const uint64_t seen = state.active.load(std::memory_order_seq_cst);
    if (seen != 0 && seen < oldest) oldest = seen;
    return true;
  });
  return oldest;
}

TbCallScope::TbCallScope() : state_(TbOwnThreadState()) {
  if (state_ == nullptr) return;
  TbThreadState& state = *state_;
  if (state.calls == 0) {
    // The store comes before any read of what a removal may destroy, and
    // before the test of `closing`: a removal or shutdown either sees this
    // call or the call sees its effect.
    state.active.store(epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    if (closing.load(std::memory_order_seq_cst)) {
      state.active.store(0, std::memory_order_release);
      state_ = nullptr;
      return;
    }
    state.used_vm = false;
  }
  if (state.texts.size() <= static_cast<size_t>(state.calls)) {
    try {
      state.texts.emplace_back();
    } catch (...) {
      if (state.calls == 0) state.active.store(0, std::memory_order_release);
      state_ = nullptr;
      return;
    }
  }
  ++state.calls;
}

TbCallScope::~TbCallScope() {
  if (state_ == nullptr) return;
  if (state_->calls == 1) TbEndOfThreadUse(state_);
  if (--state_->calls == 0) state_->active.store(0, std::memory_order_release);
}
