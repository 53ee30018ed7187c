// Attachment of host threads to the Java VM and the per-thread context that
// ties Java code to the host object its thread serves.

#ifndef TBJAVA_BRIDGE_THREAD_CONTEXT_H_
#define TBJAVA_BRIDGE_THREAD_CONTEXT_H_

#include <jni.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/object.h"

// The context of one host thread inside the library: the stack of host
// objects it serves (it re-enters the library when Java code calls back into
// the host), the current host object, and the output of the last host
// command run by a native. Used only by its own thread; never owns, calls or
// frees the host objects.
class TbJavaInt {
 public:
  TbJavaInt() : current(nullptr), depth(0) {}
  virtual ~TbJavaInt() {}

  std::vector<void*> stack;  // host objects, oldest first
  void* current;             // top of `stack`, or null when it is empty
  std::string result;        // output of the last successful Int_Command
  int32_t depth;             // pushes not yet popped
};

// Maps each host thread to its context. Creates the context and attaches the
// thread on the first push, detaches it and destroys the context on the last
// pop. One instance, ThreadList.
// Thread-safe: every operation holds the list's lock for its whole run, VM
// attach and detach included. Contexts live in memory whose addresses fit in
// 31 bits where the system allows it, so a handle survives a Java int.
class TbJavaThreadList : public TbObject {
 public:
  TbJavaThreadList();
  // Destroys every context left (RemoveAll) without detaching threads.
  virtual ~TbJavaThreadList();

  // With a host object: pushes it on the calling thread's context, creating
  // the context and attaching the thread first when it has none; null when the
  // attach fails. With null: only looks the calling thread's context up.
  TbJavaInt* GetThreadTbIntPtr(void* host);

  // Pops the calling thread's context once; at depth 0, or when `force` is
  // true, detaches the thread and destroys its context. A thread without a
  // context is only detached, and only when forced.
  void FreeThreadTbIntPtr(bool force);

  // Destroys every context without detaching any thread.
  // REQUIRES: no thread is inside the library.
  void RemoveAll();

  // True when `context` is the calling thread's own live context. Takes no
  // lock: the list keeps a thread-local copy of each thread's context.
  static bool IsCallingThreadContext(const TbJavaInt* context);

  // Number of contexts in the list.
  size_t Count();

 private:
  TbJavaInt* NewContext();
  void DeleteContext(TbJavaInt* context);

  std::map<uint64_t, TbJavaInt*> contexts_;
  class Arena;
  Arena* arena_;  // memory of the contexts; owned
};

// Attaches the calling thread to the VM (a no-op when it is attached) and
// stores its environment in *env. Prints a framed message when the VM
// refuses. False when there is no VM, env is null, or the attach failed.
// REQUIRES: *env is null on entry.
bool MyAttachCurrentThread(JNIEnv** env);

// Detaches the calling thread from the VM, if there is one.
void MyDetachCurrentThread();

// Writes `message` framed by five lines of "*****" above and below to
// standard output.
void PrintFramedMessage(const char* message);

extern TbJavaThreadList ThreadList;

// Pushes a host object on the calling thread's context for the scope, as
// every entry point that runs Java code for a host object does: one push,
// and one pop on every way out. A thread that cannot be attached is detached
// again and ok() is false.
class TbPushedHost {
 public:
  explicit TbPushedHost(void* host) : pushed_(ThreadList.GetThreadTbIntPtr(host) != nullptr) {
    if (!pushed_) MyDetachCurrentThread();
  }
  ~TbPushedHost() {
    if (pushed_) ThreadList.FreeThreadTbIntPtr(false);
  }
  TbPushedHost(const TbPushedHost&) = delete;
  TbPushedHost& operator=(const TbPushedHost&) = delete;
  bool ok() const { return pushed_; }

 private:
  bool pushed_;
};
// Offered to hosts; the library does not lock it.
extern TbMutex ProtectAttach;

extern "C" int TbDetachThread();

#endif  // TBJAVA_BRIDGE_THREAD_CONTEXT_H_
