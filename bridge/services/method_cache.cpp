/*
 * Publishes resolved methods as a linked list that readers walk without a lock. An entry is
 * complete and already linked to the rest before the head names it, so a reader never meets a
 * half-made one.
 */
#include "bridge/services/method_cache.h"

#include "bridge/base/jni_refs.h"

namespace {

void DeleteReferences(JNIEnv* env, const TbMethodCache::Entry& entry) {
  if (env == nullptr) return;
  TbDeleteGlobalRef(env, entry.handle);
  TbDeleteGlobalRef(env, entry.direct.cls);
}

}  // namespace

TbMethodCache::~TbMethodCache() { Clear(nullptr); }

const TbMethodCache::Entry* TbMethodCache::Add(JNIEnv* env, std::unique_ptr<Entry> entry) {
  TbLock<TbMutex> lock(lock_);
  // Another thread may have published the key before this one got the lock.
  if (const Entry* first = Find(entry->asked, entry->kind)) {
    DeleteReferences(env, *entry);
    return first;
  }
  entry->next = head_.load(std::memory_order_relaxed);
  const Entry* published = entry.release();
  head_.store(published, std::memory_order_release);
  return published;
}

void TbMethodCache::Clear(JNIEnv* env) {
  TbLock<TbMutex> lock(lock_);
  const Entry* entry = head_.exchange(nullptr, std::memory_order_acq_rel);
  while (entry != nullptr) {
    const Entry* next = entry->next;
    DeleteReferences(env, *entry);
    delete entry;
    entry = next;
  }
}
