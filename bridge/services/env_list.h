// The registry of the services that the host has initialised.

#ifndef TBJAVA_BRIDGE_SERVICES_ENV_LIST_H_
#define TBJAVA_BRIDGE_SERVICES_ENV_LIST_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/services/java_env.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_state.h"
#include "foundation/object.h"

// The registry of loaded services by name (exact, case-sensitive). One
// instance, EnvList. It owns the services.
// Thread-safe. Lookups take no lock and write only the calling thread's own
// pins: they read an immutable map that each change replaces as a whole
// (under the registry's lock). A map or service that a change removed is
// retired (threads/reclaim.h) and destroyed once no call pins it: a call
// pins the service it found, and so keeps alive only that one. Destruction
// runs Java code and never under the lock; the services destroyed by one
// pass have their leftovers reported together.
//
// Every change moves a generation on: to an odd number before it publishes
// the new map, to the next even one after. A thread's last lookup in a call
// (FindInCall) is kept in its state with the generation it was made in; the
// next lookup of the same name pins that service and hands it out again
// while the generation is still the same, so that a removal published since
// (it began with an odd generation) is never missed.
class TbJavaEnvList : public TbObject {
 public:
  TbJavaEnvList();
  // Destroys what is left only when no VM runs: shutdown has emptied the
  // registry; a process that ends with a VM leaves everything alone, since
  // other threads may still be inside the library. Takes no lock.
  virtual ~TbJavaEnvList();

  // The service registered under `name`, or null. Inside an entry-point
  // call the pointer stays valid until that call returns (the service is
  // pinned in the call's frame, in place of one that an earlier lookup of
  // the same call found); outside any call, until the registry next
  // changes.
  TbJavaEnv* GetJavaEnv(std::string name);
  TbJavaEnv* Find(std::string_view name);
  // Find for the frame `frame` of the call open on the calling thread, whose
  // state is `state`: the thread's last lookup first.
  TbJavaEnv* FindInCall(TbThreadState* state, TbCallFrame& frame, std::string_view name);
  // The part of FindInCall after the thread's last lookup.
  TbJavaEnv* FindInCallAnew(TbThreadState* state, TbCallFrame& frame, std::string_view name);
  // Registers `env` under `name`, taking ownership; a different service
  // registered there before is removed. False (and `env` destroyed) when no
  // memory could be had for the change.
  bool Register(std::string_view name, TbJavaEnv* env);
  void AddJavaEnv(std::string name, TbJavaEnv* env);
  // Registers `env` under `name` in one step, taking ownership, and hands
  // the service registered there before (or null) to *previous: it is
  // unpublished but not retired, so the caller owns it from now on, while
  // calls that found it earlier may still run in it (WaitUntilUnused), and
  // ends it with Discard. False (`env` destroyed, nothing changed) when no
  // memory could be had for the change.
  bool Swap(std::string_view name, TbJavaEnv* env, TbJavaEnv** previous);
  // Hands a service that Swap gave back over for destruction once no call
  // pins it, as a removed service is.
  static void Discard(TbJavaEnv* service);
  // Removes the service registered under `name`, if any. Without memory for
  // the change the service stays registered.
  void RemoveJavaEnv(std::string name);
  // Removes every service; they are destroyed in name order.
  void RemoveAll();
  size_t Count() const;
  // How reports name `service` (ServiceLabel) while it is registered; ""
  // when no registered service is at that address. `service` is only
  // compared, so it may name an object that is gone.
  std::string LabelOf(const void* service);

 private:
  using Map = std::map<std::string, TbJavaEnv*, std::less<>>;
  using Records = std::vector<std::unique_ptr<TbRetired>>;
  // Publishes `next` in place of `current` (the map now published) and
  // returns the records that retire `current` and the services `removed`.
  // Throws std::bad_alloc, and changes nothing, when no memory can be had.
  // REQUIRES: the lock is held from the read of `current` on.
  Records Replace(const Map* current, std::unique_ptr<Map> next,
                  const std::vector<TbJavaEnv*>& removed);
  // Retires what Replace returned and asks for a reclaim pass.
  // REQUIRES: the lock is not held.
  static void Retire(Records records);
  static void DestroyMaps(void* const* maps, size_t count);
  static void DestroyServices(void* const* services, size_t count);
  // The map protocol of a lookup in a call: pins the map while it is read
  // and the service found in the service pin of `frame`.
  TbJavaEnv* FindPinned(TbCallFrame& frame, std::string_view name);

  std::atomic<const Map*> map_;
  std::atomic<uint64_t> generation_{2};  // odd while a change is published
};

extern TbJavaEnvList EnvList;

// Whether the `size` bytes at `a` and at `b` are the same: memcmp for the
// short names of services, inline, with loads of whole words (overlapping at
// the end) and no read beyond the bytes.
inline bool TbSameBytes(const char* a, const char* b, size_t size) {
  auto same = [a, b](size_t at, auto word) {
    decltype(word) x, y;
    memcpy(&x, a + at, sizeof(x));
    memcpy(&y, b + at, sizeof(y));
    return x == y;
  };
  if (size >= 8) {
    for (size_t at = 0; at + 8 <= size; at += 8) {
      if (!same(at, uint64_t())) return false;
    }
    return same(size - 8, uint64_t());
  }
  if (size >= 4) return same(0, uint32_t()) && same(size - 4, uint32_t());
  if (size >= 2) return same(0, uint16_t()) && same(size - 2, uint16_t());
  return size == 0 || *a == *b;
}

inline TbJavaEnv* TbJavaEnvList::FindInCall(TbThreadState* state, TbCallFrame& frame,
                                            std::string_view name) {
  const TbLookupCache& last = state->lookup;
  const uint64_t generation = last.generation;
  if (generation != 0 && last.length == name.size() &&
      generation_.load(std::memory_order_acquire) == generation &&
      TbSameBytes(last.name, name.data(), name.size())) {
    // Pinned, and then still published: no change has begun since the
    // lookup, so a pass that would destroy the service sees the pin.
    TbPin(frame.pins[1], last.object);
    if (generation_.load(std::memory_order_acquire) == generation) {
      return static_cast<TbJavaEnv*>(const_cast<void*>(last.object));
    }
  }
  return FindInCallAnew(state, frame, name);
}

#endif  // TBJAVA_BRIDGE_SERVICES_ENV_LIST_H_
