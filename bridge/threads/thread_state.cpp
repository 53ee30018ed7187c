#include "bridge/threads/thread_state.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <vector>

#include "bridge/base/java_vm.h"

TbLoaderGenerationLine TbLoaderGeneration;

namespace tb_thread_state {
__thread TbThreadState* own __attribute__((tls_model("initial-exec"))) = nullptr;
// Set in the child of a fork() once the registry exists.
std::atomic<bool> forked_child{false};
}  // namespace tb_thread_state

namespace {

std::atomic<uint64_t> vm_generation{1};
using tb_thread_state::forked_child;

// Fixed-size slots for states in memory mapped below 2 GiB (MAP_32BIT), so
// that the address of a context fits in a positive Java int. Falls back to
// the heap when no such memory can be had.
// Not thread-safe: used under the registry's lock.
class Arena {
 public:
  void* Allocate() {
    if (free_ == nullptr && !Grow()) {
      return ::operator new(sizeof(TbThreadState), std::align_val_t{alignof(TbThreadState)},
                            std::nothrow);
    }
    Slot* slot = free_;
    free_ = slot->next;
    return slot;
  }

  void Release(void* memory) {
    if (!Owns(memory)) {
      ::operator delete(memory, std::align_val_t{alignof(TbThreadState)});
      return;
    }
    Slot* slot = static_cast<Slot*>(memory);
    slot->next = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;
    alignas(TbThreadState) unsigned char storage[sizeof(TbThreadState)];
  };
  static constexpr size_t kChunkBytes = 256 * 1024;
  static constexpr size_t kSlotsPerChunk = kChunkBytes / sizeof(Slot);
  static_assert(kSlotsPerChunk > 0, "a chunk holds states");

  bool Grow() {
    void* chunk = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (chunk == MAP_FAILED) return false;
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      munmap(chunk, kChunkBytes);
      return false;
    }
    Slot* slots = static_cast<Slot*>(chunk);
    for (size_t i = kSlotsPerChunk; i-- > 0;) {
      slots[i].next = free_;
      free_ = &slots[i];
    }
    return true;
  }

  bool Owns(const void* memory) const {
    const auto* byte = static_cast<const unsigned char*>(memory);
    for (void* chunk : chunks_) {
      const auto* base = static_cast<const unsigned char*>(chunk);
      if (byte >= base && byte < base + kChunkBytes) return true;
    }
    return false;
  }

  std::vector<void*> chunks_;
  Slot* free_ = nullptr;
};

class Registry;
Registry& TheRegistry();

// Every thread state, their memory, and the thread-exit clean-up. Made on
// first use and never destroyed: threads may end after the library's static
// objects are gone, and their clean-up reaches only this.
class Registry {
 public:
  Registry() : key_ok_(pthread_key_create(&key_, &Registry::ThreadExit) == 0) {
    StayLoaded();
    // A fork waits until no other thread is in the registry's lock, so that
    // the child finds it free.
    pthread_atfork([] { TheRegistry().lock_.Lock(); }, [] { TheRegistry().lock_.Unlock(); },
                   [] {
                     forked_child.store(true, std::memory_order_relaxed);
                     TheRegistry().lock_.Unlock();
                   });
  }

  // A linked state for the calling thread, or null.
  TbThreadState* Make() {
    if (!key_ok_) return nullptr;
    TbLock<TbMutex> lock(lock_);
    void* memory = arena_.Allocate();
    if (memory == nullptr) return nullptr;
    auto* state = new (memory) TbThreadState;
    state->thread_id = static_cast<long>(gettid());
    snprintf(state->java_name, sizeof(state->java_name), "tbjava-host-%ld", state->thread_id);
    // Without the thread-exit clean-up the state would outlive its thread:
    // it is linked only once that is sure.
    if (pthread_setspecific(key_, state) != 0) {
      state->~TbThreadState();
      arena_.Release(state);
      return nullptr;
    }
    state->next = head_;
    if (head_ != nullptr) head_->prev = state;
    head_ = state;
    return state;
  }

  TbMutex& lock() { return lock_; }
  TbThreadState* head() const { return head_; }
  TbMutex& exit_lock() { return exit_lock_; }
  bool daemon_detaches_closed = false;  // guarded by exit_lock()

 private:
  void Destroy(TbThreadState* state) {
    TbLock<TbMutex> lock(lock_);
    if (state->prev != nullptr) state->prev->next = state->next;
    if (state->next != nullptr) state->next->prev = state->prev;
    if (head_ == state) head_ = state->next;
    // Its figures are summed with the other ended threads' from here on.
    TbFoldCallCounters(state);
    state->~TbThreadState();
    arena_.Release(state);
  }

  static void ThreadExit(void* value);

  // The thread-exit clean-up and the fork handler are code of this library,
  // which the process calls until it ends: the library stays mapped from
  // here on, also when the host unloads it with dlclose.
  static void StayLoaded() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Registry::ThreadExit), &info) != 0 &&
        info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }

  TbMutex lock_;
  TbThreadState* head_ = nullptr;  // guarded by lock_
  Arena arena_;                    // guarded by lock_
  TbMutex exit_lock_;
  pthread_key_t key_;
  const bool key_ok_;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

using tb_thread_state::own;

void Registry::ThreadExit(void* value) {
  auto* state = static_cast<TbThreadState*>(value);
  Registry& registry = TheRegistry();
  if (state->owns_attachment && !forked_child.load(std::memory_order_relaxed)) {
    TbLock<TbMutex> lock(registry.exit_lock());
    const bool closed = state->daemon && registry.daemon_detaches_closed;
    if (!closed && state->attachment_vm == TbVmGeneration()) {
      if (TbAttachedEnv() != nullptr) jvm->DetachCurrentThread();
    }
  }
  own = nullptr;
  registry.Destroy(state);
}

}  // namespace

TbThreadState::TbThreadState()
    : loader_generation(TbLoaderGeneration.value.load(std::memory_order_acquire)) {}

TbThreadState::~TbThreadState() {
  FrameChunk* chunk = more_.load(std::memory_order_relaxed);
  while (chunk != nullptr) {
    FrameChunk* next = chunk->next.load(std::memory_order_relaxed);
    delete chunk;
    chunk = next;
  }
}

TbCallFrame& TbThreadState::Frame(int depth) {
  if (depth < kInlineFrames) return frames_[depth];
  depth -= kInlineFrames;
  std::atomic<FrameChunk*>* link = &more_;
  for (;;) {
    FrameChunk* chunk = link->load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new FrameChunk;
      link->store(chunk, std::memory_order_release);
    }
    if (depth < kChunkFrames) return chunk->frames[depth];
    depth -= kChunkFrames;
    link = &chunk->next;
  }
}

TbThreadState* TbOwnThreadState() {
  if (own != nullptr) return own;
  own = TheRegistry().Make();
  return own;
}

TbThreadState* TbPeekThreadState() { return own; }

TbThreadScan::TbThreadScan() { TheRegistry().lock().Lock(); }

TbThreadScan::~TbThreadScan() { TheRegistry().lock().Unlock(); }

TbThreadState* TbThreadScan::first() const { return TheRegistry().head(); }

uint64_t TbVmGeneration() { return vm_generation.load(std::memory_order_acquire); }

void TbCloseDaemonDetaches() {
  Registry& registry = TheRegistry();
  TbLock<TbMutex> lock(registry.exit_lock());
  registry.daemon_detaches_closed = true;
}

void TbEndVmGeneration() {
  Registry& registry = TheRegistry();
  TbLock<TbMutex> lock(registry.exit_lock());
  jvm = nullptr;
  vm_generation.fetch_add(1, std::memory_order_acq_rel);
  registry.daemon_detaches_closed = false;
}

bool TbInForkedChild() { return forked_child.load(std::memory_order_relaxed); }
