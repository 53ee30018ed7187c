// The methods of one loaded service class that calls have resolved.

#ifndef TBJAVA_BRIDGE_SERVICES_METHOD_CACHE_H_
#define TBJAVA_BRIDGE_SERVICES_METHOD_CACHE_H_

#include <jni.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/services/service_calls.h"
#include "foundation/object.h"

// How a service method is called: "()Z", "()I", or Render "(tbrend)Z".
enum class TbMethodKind : uint8_t { kBoolean, kInt, kRender };

// One cache per loaded service class: each method under the name it was asked
// for and its kind, with what resolving it found (a loaded class's methods
// do not change, so an entry never does).
// Thread-safe: Find takes no lock and writes nothing; Add serialises
// publications under the cache's lock, so that a key has one entry. Clear
// must not overlap any other use.
class TbMethodCache {
 public:
  struct Entry {
    std::string asked;     // the name the call asked for
    TbMethodKind kind;
    std::string resolved;  // the name found ("Main" for "main" and the reverse)
    jmethodID id;
    bool is_static;
    TbDirectCall direct;  // the method's call class, or none
    jobject handle;  // global reference to the call helper's handle, or null
    const Entry* next;
  };

  TbMethodCache() = default;
  ~TbMethodCache();
  TbMethodCache(const TbMethodCache&) = delete;
  TbMethodCache& operator=(const TbMethodCache&) = delete;

  const Entry* Find(std::string_view name, TbMethodKind kind) const {
    for (const Entry* entry = head_.load(std::memory_order_acquire); entry != nullptr;
         entry = entry->next) {
      if (entry->kind == kind && entry->asked == name) return entry;
    }
    return nullptr;
  }

  // Publishes `entry` and returns it; when another thread published the key
  // first, returns that one instead and deletes `entry`'s references (its
  // handle and call class) through `env`.
  const Entry* Add(JNIEnv* env, std::unique_ptr<Entry> entry);

  // Forgets every entry, deleting their references through `env` (null: the
  // VM is gone and they are abandoned).
  void Clear(JNIEnv* env);

 private:
  TbMutex lock_;  // serialises Add and Clear
  std::atomic<const Entry*> head_{nullptr};
};

#endif  // TBJAVA_BRIDGE_SERVICES_METHOD_CACHE_H_
