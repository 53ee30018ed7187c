#include "bridge/base/jni_refs.h"

#include <atomic>

namespace {

// Changed only when services load and unload, never on a call's path.
std::atomic<int64_t> global_refs{0};

}  // namespace

jobject TbNewGlobalRef(JNIEnv* env, jobject ref) {
  jobject global = env->NewGlobalRef(ref);
  if (global != nullptr) global_refs.fetch_add(1, std::memory_order_relaxed);
  return global;
}

void TbDeleteGlobalRef(JNIEnv* env, jobject ref) {
  if (ref == nullptr) return;
  env->DeleteGlobalRef(ref);
  global_refs.fetch_sub(1, std::memory_order_relaxed);
}

int64_t TbGlobalRefCount() { return global_refs.load(std::memory_order_relaxed); }
