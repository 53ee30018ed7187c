/*
 * Keeps services by name in a map that is not edited once published: a change copies it, edits the
 * copy and publishes that under the list's lock. Lookups by name take no lock; inside a call they
 * pin the map, then the service, checking after each pin that the map is still current. What a
 * change unpublishes goes into retire records and is destroyed later in batches. A generation
 * number, odd during a change, shows threads that a kept lookup is stale.
 */
#include "bridge/services/env_list.h"

#include <cstring>
#include <new>
#include <utility>

#include "bridge/base/java_vm.h"
#include "bridge/base/jni_refs.h"
#include "bridge/services/housekeeping.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_locals.h"

TbJavaEnvList::TbJavaEnvList() : map_(new Map) {}

TbJavaEnvList::~TbJavaEnvList() {
  if (jvm != nullptr) return;
  const Map* map = map_.load(std::memory_order_relaxed);
  for (const auto& entry : *map) delete entry.second;
  delete map;
}

TbJavaEnv* TbJavaEnvList::GetJavaEnv(std::string name) { return Find(name); }

// Outside a call there is no frame to pin in, so the pointer holds only while no other thread
// replaces or removes the service.
TbJavaEnv* TbJavaEnvList::Find(std::string_view name) {
  TbCallFrame* frame = TbCurrentCallFrame();
  if (frame == nullptr) {
    const Map* map = map_.load(std::memory_order_acquire);
    auto found = map->find(name);
    return found == map->end() ? nullptr : found->second;
  }
  return FindPinned(*frame, name);
}

TbJavaEnv* TbJavaEnvList::FindInCallAnew(TbThreadState* state, TbCallFrame& frame,
                                          std::string_view name) {
  TbLookupCache& last = state->lookup;
  // Read before the lookup so that a change during it shows: 4 and again 4 is kept, 5 is odd and
  // is not, 4 and then 6 means the map was replaced meanwhile.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  TbJavaEnv* service = FindPinned(frame, name);
  // Kept only when no change began meanwhile: the service was then in the
  // map of that generation.
  if (service != nullptr && (generation & 1) == 0 && name.size() <= TbLookupCache::kMaxName &&
      generation_.load(std::memory_order_acquire) == generation) {
    last.generation = generation;
    last.object = service;
    last.length = static_cast<uint32_t>(name.size());
    memcpy(last.name, name.data(), name.size());
  }
  return service;
}

TbJavaEnv* TbJavaEnvList::FindPinned(TbCallFrame& frame, std::string_view name) {
  // The map is pinned while it is read, the service for the rest of the
  // call; each is checked to be still published once it is pinned.
  std::atomic<const void*>& map_pin = frame.pins[0];
  std::atomic<const void*>& service_pin = frame.pins[1];
  for (;;) {
    const Map* map = map_.load(std::memory_order_acquire);
    TbPin(map_pin, map);
    // A map replaced before its pin took hold may already be retired, so it is not searched; the
    // loop starts over with the new one.
    if (map_.load(std::memory_order_acquire) != map) continue;
    auto found = map->find(name);
    TbJavaEnv* service = found == map->end() ? nullptr : found->second;
    TbPin(service_pin, service);
    // Replace publishes the new map before the removed services are retired, so a map still
    // current here shows that the service was pinned in time. Its own pin then suffices, and the
    // map's can go.
    if (map_.load(std::memory_order_acquire) != map) continue;
    TbUnpin(map_pin);
    return service;
  }
}

// REQUIRES: the list's lock is held and `current` is the published map. All records are made
// before anything is published, so a bad_alloc leaves the old map in place. The caller passes the
// result to Retire.
TbJavaEnvList::Records TbJavaEnvList::Replace(const Map* current, std::unique_ptr<Map> next,
                                              const std::vector<TbJavaEnv*>& removed) {
  Records records;
  records.reserve(removed.size() + 1);
  records.push_back(TbPrepareRetire(const_cast<Map*>(current), &DestroyMaps));
  for (TbJavaEnv* service : removed) records.push_back(TbPrepareRetire(service, &DestroyServices));
  for (const auto& record : records) {
    if (record == nullptr) throw std::bad_alloc();
  }
  // Lookups kept by threads are stale from the odd generation on; one that
  // reads the new map sees it.
  const uint64_t generation = generation_.load(std::memory_order_relaxed);
  // From generation 4 the steps are 5, new map, 6. The fence keeps the odd number ahead of the
  // map; the lock excludes other writers, so the relaxed read suffices.
  generation_.store(generation + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  map_.store(next.release(), std::memory_order_release);
  generation_.store(generation + 2, std::memory_order_release);
  return records;
}

// Must follow the publishing in Replace: a service retired while the map still names it could be
// destroyed under a new lookup.
void TbJavaEnvList::Retire(Records records) {
  for (auto& record : records) TbRetire(std::move(record));
  TbRequestReclaim();
}

bool TbJavaEnvList::Register(std::string_view name, TbJavaEnv* env) {
  Records records;
  try {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    auto found = current->find(name);
    // Without this, registering the same service again would put it in `removed` and destroy it
    // while still published.
    if (found != current->end() && found->second == env) return true;
    std::vector<TbJavaEnv*> removed;
    if (found != current->end() && found->second != nullptr) removed.push_back(found->second);
    auto next = std::make_unique<Map>(*current);
    (*next)[std::string(name)] = env;
    records = Replace(current, std::move(next), removed);
  } catch (const std::bad_alloc&) {
    // The list owns `env` even on failure; this change did not publish it, so it needs no retire
    // record.
    delete env;
    return false;
  }
  Retire(std::move(records));
  return true;
}

void TbJavaEnvList::AddJavaEnv(std::string name, TbJavaEnv* env) { Register(name, env); }

// Unlike Register, does not retire the displaced service but hands it to the caller in *previous,
// null when there was none. On failure `env` is deleted and *previous is not written.
bool TbJavaEnvList::Swap(std::string_view name, TbJavaEnv* env, TbJavaEnv** previous) {
  Records records;
  TbJavaEnv* before = nullptr;
  try {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    auto found = current->find(name);
    if (found != current->end()) before = found->second;
    auto next = std::make_unique<Map>(*current);
    (*next)[std::string(name)] = env;
    records = Replace(current, std::move(next), {});
  } catch (const std::bad_alloc&) {
    delete env;
    return false;
  }
  Retire(std::move(records));
  *previous = before;
  return true;
}

// REQUIRES: the service is out of the published map, as one displaced by Swap is; otherwise a
// lookup could still reach it after it is retired.
void TbJavaEnvList::Discard(TbJavaEnv* service) {
  if (service == nullptr) return;
  // Without memory for its record the service is left alone rather than
  // destroyed while a call may still reach it.
  std::unique_ptr<TbRetired> record = TbPrepareRetire(service, &DestroyServices);
  if (record == nullptr) return;
  TbRetire(std::move(record));
  TbRequestReclaim();
}

void TbJavaEnvList::RemoveJavaEnv(std::string name) {
  Records records;
  try {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    auto found = current->find(name);
    if (found == current->end()) return;
    std::vector<TbJavaEnv*> removed;
    if (found->second != nullptr) removed.push_back(found->second);
    auto next = std::make_unique<Map>(*current);
    next->erase(name);
    records = Replace(current, std::move(next), removed);
  } catch (const std::bad_alloc&) {
    return;
  }
  Retire(std::move(records));
}

void TbJavaEnvList::RemoveAll() {
  Records records;
  try {
    TbLock<TbObject> lock(*this);
    const Map* current = map_.load(std::memory_order_relaxed);
    if (current->empty()) return;
    std::vector<TbJavaEnv*> removed;
    removed.reserve(current->size());
    for (const auto& entry : *current) {
      if (entry.second != nullptr) removed.push_back(entry.second);  // in key order
    }
    // Publishes an empty map rather than null, since lookups use the pointer without a null check.
    records = Replace(current, std::make_unique<Map>(), removed);
  } catch (const std::bad_alloc&) {
    return;
  }
  Retire(std::move(records));
}

size_t TbJavaEnvList::Count() const { return map_.load(std::memory_order_acquire)->size(); }

// `service` is compared by address before anything is read through it, so it may already be
// destroyed; the result is then empty unless an entry has that address.
std::string TbJavaEnvList::LabelOf(const void* service) {
  // Under the lock the published map stays, and so do its services: only
  // what a change has unpublished is retired.
  TbLock<TbObject> lock(*this);
  for (const auto& entry : *map_.load(std::memory_order_relaxed)) {
    if (entry.second == service) return entry.second->ServiceLabel();
  }
  return std::string();
}

void TbJavaEnvList::DestroyMaps(void* const* maps, size_t count) {
  for (size_t i = 0; i < count; ++i) delete static_cast<const Map*>(maps[i]);
}

void TbJavaEnvList::DestroyServices(void* const* services, size_t count) {
  // One report of what they left behind for all of them.
  JNIEnv* env = nullptr;
  if (jvm != nullptr && MyAttachCurrentThread(&env)) {
    try {
      // The checks use the services' own loader references, so the report and the ThreadLocal
      // cleanup must come before the deletes below.
      std::vector<TbLeftoverCheck> checks;
      for (size_t i = 0; i < count; ++i) {
        auto* service = static_cast<TbJavaEnv*>(services[i]);
        std::string label = service->ServiceLabel();
        if (service->classLoader != nullptr && !label.empty()) {
          checks.push_back(TbLeftoverCheck{service->classLoader, std::move(label)});
        }
      }
      TbExceptionStash stash(env);
      TbReportServicesLeftovers(env, checks);
      // Marked only after the report, so that a throw from it leaves the services unmarked. Those
      // without a loader or label are marked too.
      for (size_t i = 0; i < count; ++i) static_cast<TbJavaEnv*>(services[i])->MarkReported();
      // Threads that live on drop the services' ThreadLocal entries.
      std::vector<TbDestroyedLoader> loaders;
      for (const TbLeftoverCheck& check : checks) loaders.push_back({check.loader, check.label});
      TbDropThreadLocalsOf(env, loaders);
    } catch (...) {
      // Each service reports on its own.
    }
  }
  for (size_t i = 0; i < count; ++i) delete static_cast<TbJavaEnv*>(services[i]);
}
