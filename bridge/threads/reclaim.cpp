#include "bridge/threads/reclaim.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "bridge/threads/thread_state.h"
#include "foundation/object.h"
#include "foundation/pause.h"

namespace {

// The retired objects, oldest first. Made on first use and never destroyed,
// as the thread registry.
class RetiredList {
 public:
  void Append(TbRetired* first, TbRetired* last) {
    TbLock<TbMutex> lock(lock_);
    last->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = first;
    } else {
      head_ = first;
    }
    tail_ = last;
  }

  // Puts a chain back in front of what was retired since it was taken.
  void Prepend(TbRetired* first, TbRetired* last) {
    TbLock<TbMutex> lock(lock_);
    last->next = head_;
    if (head_ == nullptr) tail_ = last;
    head_ = first;
  }

  TbRetired* TakeAll() {
    TbLock<TbMutex> lock(lock_);
    TbRetired* all = head_;
    head_ = tail_ = nullptr;
    return all;
  }

  std::atomic<size_t> count{0};

 private:
  TbMutex lock_;
  TbRetired* head_ = nullptr;  // guarded by lock_
  TbRetired* tail_ = nullptr;  // guarded by lock_
};

RetiredList& Retired() {
  static RetiredList* list = new RetiredList;
  return *list;
}

std::atomic<int64_t> longest_pass_ns{0};

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Every object pinned now, sorted.
std::vector<const void*> HeldPins() {
  std::vector<const void*> pins;
  TbThreadScan scan;
  for (const TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    state->ForEachFrame([&](const TbCallFrame& frame) {
      for (const auto& pin : frame.pins) {
        if (const void* object = pin.load(std::memory_order_acquire)) pins.push_back(object);
      }
    });
  }
  std::sort(pins.begin(), pins.end());
  return pins;
}

bool IsPinned(const std::vector<const void*>& pins, const void* object) {
  return std::binary_search(pins.begin(), pins.end(), object);
}

// Whether a thread other than `self` pins `object` now.
bool PinnedByOthers(const void* object, const TbThreadState* self) {
  TbThreadScan scan;
  for (const TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    if (state == self) continue;
    bool pinned = false;
    state->ForEachFrame([&](const TbCallFrame& frame) {
      for (const auto& pin : frame.pins) {
        if (pin.load(std::memory_order_acquire) == object) pinned = true;
      }
    });
    if (pinned) return true;
  }
  return false;
}

// Destroys `objects`, grouped by their destroy function, each group in the
// order it was retired (one at a time when no memory is left for a batch).
// Frees the records.
void DestroyAll(std::vector<TbRetired*>& objects) noexcept {
  std::stable_sort(objects.begin(), objects.end(), [](const TbRetired* a, const TbRetired* b) {
    return reinterpret_cast<uintptr_t>(a->destroy) < reinterpret_cast<uintptr_t>(b->destroy);
  });
  std::vector<void*> batch;
  bool batched = true;
  try {
    batch.reserve(objects.size());
  } catch (const std::bad_alloc&) {
    batched = false;
  }
  for (size_t begin = 0; begin < objects.size();) {
    size_t end = begin;
    batch.clear();
    while (end < objects.size() && objects[end]->destroy == objects[begin]->destroy) {
      if (batched) {
        batch.push_back(objects[end]->object);  // within the reserved size
      } else {
        objects[end]->destroy(&objects[end]->object, 1);
      }
      ++end;
    }
    if (batched) objects[begin]->destroy(batch.data(), batch.size());
    begin = end;
  }
  Retired().count.fetch_sub(objects.size(), std::memory_order_relaxed);
  for (TbRetired* retired : objects) delete retired;
  objects.clear();
}

// The records of `chain` in order.
std::vector<TbRetired*> Unchain(TbRetired* chain) {
  std::vector<TbRetired*> records;
  for (; chain != nullptr; chain = chain->next) records.push_back(chain);
  return records;
}

void PutBack(const std::vector<TbRetired*>& records) {
  if (records.empty()) return;
  for (size_t i = 0; i + 1 < records.size(); ++i) records[i]->next = records[i + 1];
  Retired().Prepend(records.front(), records.back());
}

// An object that a pass put back, and whether a thread that the pass marked
// still pins it.
struct Held {
  const void* object;
  bool covered;
  bool operator<(const Held& other) const { return object < other.object; }
};

// Marks every thread that pins one of `held` (sorted) now: it runs a pass
// when its call scope ends. Under the registry's lock, so that no state is
// marked after its thread ended and its memory went to another.
void MarkPinners(const std::vector<Held>& held) noexcept {
  TbThreadScan scan;
  for (TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    state->ForEachFrame([&](const TbCallFrame& frame) {
      for (const auto& pin : frame.pins) {
        const Held key{pin.load(std::memory_order_acquire), false};
        if (key.object != nullptr && std::binary_search(held.begin(), held.end(), key)) {
          // Ordered after the put-back for the thread that reads the mark
          // (TbCallScope::ReclaimDue).
          state->reclaim_due.store(true, std::memory_order_release);
        }
      }
    });
  }
}

// Whether each of `held` is pinned now by a thread that is marked.
bool EachPinnedByAMarkedThread(std::vector<Held>& held) noexcept {
  for (Held& one : held) one.covered = false;
  TbThreadScan scan;
  for (const TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    if (!state->reclaim_due.load(std::memory_order_relaxed)) continue;
    state->ForEachFrame([&](const TbCallFrame& frame) {
      for (const auto& pin : frame.pins) {
        const Held key{pin.load(std::memory_order_acquire), false};
        auto found = std::lower_bound(held.begin(), held.end(), key);
        if (key.object != nullptr && found != held.end() && found->object == key.object) {
          found->covered = true;
        }
      }
    });
  }
  return std::all_of(held.begin(), held.end(), [](const Held& one) { return one.covered; });
}

// Takes what is retired now, destroys what no pin names and puts the rest
// back. Passes on several threads at once each take their own part. True
// when the caller must run another pass (below).
//
// Invariant: an object put back does not wait for a pass that never comes.
// Some thread that pins it is marked and sees its mark after it lets go,
// and the pass that the mark starts begins after the put-back; or else the
// pass that put it back runs again. So the pass
// 1. puts the object back before it marks anyone: a pass started by a mark
//    then finds it in the list (or taken by another pass after the
//    put-back, which is in charge of it from then on). A mark seen earlier
//    would start a pass that misses it: a call nested in the pinning one,
//    or the pinning call itself, that ends before the put-back;
// 2. marks the threads that pin it, under the registry's lock, so that
//    only live states are written;
// 3. after the heavy fence, looks for a marked thread that still pins it.
//    One found lets go after the fence, so the light fence on its way out
//    shows it the mark (or it ran a pass since, which came after the
//    put-back). When none is found, every thread that pinned it may have
//    let go before its mark could be seen, or the pin seen is a late one of
//    a call that found the object before it was unpublished (and was not
//    marked): the pass runs again. That takes a pin let go within the
//    microseconds between the mark and the look, and an unpublished object
//    gets no new pins that last.
bool Pass() {
  TbRetired* chain = Retired().TakeAll();
  if (chain == nullptr) return false;
  std::vector<TbRetired*> ready, blocked;
  std::vector<Held> held;
  try {
    std::vector<TbRetired*> taken = Unchain(chain);
    // Every object taken was unpublished before it was retired; after this,
    // a call that still missed the removal is seen in its pin.
    TbHeavyFence();
    std::vector<const void*> pins = HeldPins();
    for (TbRetired* retired : taken) {
      (IsPinned(pins, retired->object) ? blocked : ready).push_back(retired);
    }
    // The records put back belong to the list from then on (another pass
    // may destroy them): what is checked after is only their objects.
    held.reserve(blocked.size());
    for (const TbRetired* retired : blocked) held.push_back(Held{retired->object, false});
    std::sort(held.begin(), held.end());
  } catch (const std::bad_alloc&) {
    // Nothing is lost: the next pass tries again.
    TbRetired* last = chain;
    while (last->next != nullptr) last = last->next;
    Retired().Prepend(chain, last);
    return false;
  }
  bool again = false;
  if (!blocked.empty()) {
    PutBack(blocked);
    MarkPinners(held);
    TbHeavyFence();
    again = !EachPinnedByAMarkedThread(held);
  }
  DestroyAll(ready);
  return again;
}

}  // namespace

std::unique_ptr<TbRetired> TbPrepareRetire(void* object, TbDestroyBatch destroy) {
  return std::unique_ptr<TbRetired>(new (std::nothrow) TbRetired{object, destroy, nullptr});
}

void TbRetire(std::unique_ptr<TbRetired> retired) {
  RetiredList& list = Retired();
  list.count.fetch_add(1, std::memory_order_relaxed);
  TbRetired* record = retired.release();
  list.Append(record, record);
}

void TbRequestReclaim() {
  TbThreadState* state = TbThreadStateIfAny();
  if (state != nullptr && state->calls > 0) {
    state->reclaim_due.store(true, std::memory_order_relaxed);
    return;
  }
  TbReclaim();
}

void TbReclaim() {
  const int64_t begin = NowNs();
  while (Pass()) {
  }
  const int64_t took = NowNs() - begin;
  int64_t longest = longest_pass_ns.load(std::memory_order_relaxed);
  while (took > longest &&
         !longest_pass_ns.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
  }
}

void TbReclaimAll() {
  for (TbRetired* chain = Retired().TakeAll(); chain != nullptr; chain = Retired().TakeAll()) {
    std::vector<TbRetired*> records;
    try {
      records = Unchain(chain);
    } catch (const std::bad_alloc&) {
      // One at a time, without the batches.
      while (chain != nullptr) {
        TbRetired* next = chain->next;
        chain->destroy(&chain->object, 1);
        Retired().count.fetch_sub(1, std::memory_order_relaxed);
        delete chain;
        chain = next;
      }
      continue;
    }
    DestroyAll(records);
  }
}

bool TbWaitUntilUnpinned(const void* object, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::microseconds;
  const TbThreadState* self = TbPeekThreadState();
  // Polls, from a few microseconds apart up to 5 ms: what it waits for is a
  // call that returns, which announces nothing.
  microseconds pause(20);
  for (;;) {
    // A call that found `object` before it was unpublished is seen in its
    // pin after this, as in a reclaim pass.
    TbHeavyFence();
    if (!PinnedByOthers(object, self)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<microseconds>(deadline - now);
    TbPause(static_cast<long>(std::min(pause, left).count()) + 1);
    pause = std::min(pause * 2, microseconds(5000));
  }
}

bool TbPinnedByOuterCall(const void* object) {
  TbThreadState* state = TbPeekThreadState();
  if (state == nullptr || object == nullptr) return false;
  for (int depth = 0; depth + 1 < state->calls; ++depth) {
    for (const auto& pin : state->Frame(depth).pins) {
      if (pin.load(std::memory_order_relaxed) == object) return true;
    }
  }
  return false;
}

size_t TbRetiredCount() { return Retired().count.load(std::memory_order_relaxed); }

int64_t TbLongestReclaimPassNs() { return longest_pass_ns.load(std::memory_order_relaxed); }
