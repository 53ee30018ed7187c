// Owners for JNI references and frames, so that every acquire has its
// release on every path out.

#ifndef TBJAVA_BRIDGE_BASE_JNI_REFS_H_
#define TBJAVA_BRIDGE_BASE_JNI_REFS_H_

#include <jni.h>

#include <cstdint>

// A local reference, deleted when the owner goes. Deleting is allowed with an
// exception pending. Not thread-safe: belongs to the thread of `env`.
template <typename T>
class TbLocalRef {
 public:
  TbLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~TbLocalRef() {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  TbLocalRef(const TbLocalRef&) = delete;
  TbLocalRef& operator=(const TbLocalRef&) = delete;

  T get() const { return ref_; }
  operator T() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Gives up ownership.
  T release() {
    T ref = ref_;
    ref_ = nullptr;
    return ref;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

// A frame for local references: every local made while it stands is freed
// when it goes (also with an exception pending).
class TbLocalFrame {
 public:
  TbLocalFrame(JNIEnv* env, jint capacity) : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {}
  ~TbLocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  TbLocalFrame(const TbLocalFrame&) = delete;
  TbLocalFrame& operator=(const TbLocalFrame&) = delete;
  // False when the VM could not make the frame (an exception is pending).
  bool ok() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// Keeps a pending Java exception aside for the scope, so that JNI calls can
// run, and raises it again at the end of the scope.
class TbExceptionStash {
 public:
  explicit TbExceptionStash(JNIEnv* env)
      : env_(env), pending_(env->ExceptionCheck() ? env->ExceptionOccurred() : nullptr) {
    if (pending_ != nullptr) env_->ExceptionClear();
  }
  ~TbExceptionStash() {
    if (pending_ == nullptr) return;
    env_->Throw(pending_);
    env_->DeleteLocalRef(pending_);
  }
  TbExceptionStash(const TbExceptionStash&) = delete;
  TbExceptionStash& operator=(const TbExceptionStash&) = delete;

 private:
  JNIEnv* env_;
  jthrowable pending_;
};

// Every global reference of the library is made and deleted through these
// two, which count the references alive (a check for leaks across many
// service lifetimes). Null references are not counted.
jobject TbNewGlobalRef(JNIEnv* env, jobject ref);
void TbDeleteGlobalRef(JNIEnv* env, jobject ref);
// Global references that the library holds now. Thread-safe.
int64_t TbGlobalRefCount();

// Clears a pending Java exception; true when there was one.
inline bool TbClearException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

#endif  // TBJAVA_BRIDGE_BASE_JNI_REFS_H_
