// Attachment of host threads to the Java VM and the per-thread context that
// ties Java code to the host object its thread serves.

#ifndef TBJAVA_BRIDGE_THREAD_CONTEXT_H_
#define TBJAVA_BRIDGE_THREAD_CONTEXT_H_

#include <jni.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge/messages.h"
#include "bridge/thread_state.h"
#include "foundation/object.h"

// The kind of a host object on a context's stack. The natives of one family
// reach only host objects of their own kind (or of an unknown kind, which
// direct users of the list push).
enum class TbHostKind : uint8_t { kAny, kCommand, kInterface };

// The context of one host thread inside the library: the stack of host
// objects it serves (it re-enters the library when Java code calls back into
// the host), the current host object, and the output of the last host
// command run by a native. Used only by its own thread; never owns, calls or
// frees the host objects.
class TbJavaInt {
 public:
  TbJavaInt() : current(nullptr), depth(0), currentKind(TbHostKind::kAny) {}
  virtual ~TbJavaInt() {}

  std::vector<void*> stack;  // host objects, oldest first
  void* current;             // top of `stack`, or null when it is empty
  std::string result;        // output of the last successful Int_Command
  int32_t depth;             // pushes not yet popped
  std::vector<TbHostKind> kinds;  // the kind of each entry of `stack`
  TbHostKind currentKind;         // the kind of `current`
};

// Maps each host thread to its context. The first push of a thread's
// outermost use attaches the thread when it is not attached; the end of that
// use (its last pop, or the end of the outermost entry-point call) detaches
// it again only when the library attached it and does not keep threads
// attached; a thread attached by the host stays attached. A context lives
// until its thread is detached by the library or ends; between uses it is
// parked empty, as a fresh one would be, so that it costs nothing to reuse.
// One instance, ThreadList.
// Thread-safe: a thread reaches its own context without any lock; the list's
// lock guards only the map and the contexts' memory, and is never held while
// the VM is called.
class TbJavaThreadList : public TbObject {
 public:
  TbJavaThreadList();
  // Destroys every context left (RemoveAll) without detaching threads; does
  // nothing while a VM still runs (the process is ending without shutdown and
  // other threads may still be inside the library).
  virtual ~TbJavaThreadList();

  // With a host object: pushes it on the calling thread's context, attaching
  // the thread first when it is not attached and making the context when it
  // has none; null when the attach fails. With null: the calling thread's
  // context while it has pushes, else null; nothing is made or pushed.
  TbJavaInt* GetThreadTbIntPtr(void* host);
  TbJavaInt* GetThreadTbIntPtr(void* host, TbHostKind kind);

  // Pops the calling thread's context once. With `force`, then releases the
  // context and detaches the thread whatever the depth (a thread without a
  // context is only detached). Otherwise the last pop outside any entry-point
  // call ends the thread's use (see the class comment).
  void FreeThreadTbIntPtr(bool force);

  // Destroys every context without detaching any thread.
  // REQUIRES: no thread is inside the library.
  void RemoveAll();

  // True when `context` is the calling thread's own live context. Takes no
  // lock.
  static bool IsCallingThreadContext(const TbJavaInt* context);

  // Number of contexts in the list, parked ones included.
  size_t Count();

  // The end of a thread's use and of its life (thread_state.h).
  void EndOfUse(TbThreadState* state);
  void ThreadEnded(TbThreadState* state);

 private:
  TbJavaInt* NewContext(TbThreadState* state);
  // Destroys the calling thread's context, if it has one.
  void ReleaseContext(TbThreadState* state);

  // Both owned, and left alone when the process ends with a VM: other
  // threads may still use them while the exit runs.
  std::map<uint64_t, TbJavaInt*>* contexts_;
  class Arena;
  Arena* arena_;  // memory of the contexts
};

// Attaches the calling thread to the VM (a no-op when it is attached) and
// stores its environment in *env. A thread that the library attaches is
// recorded as the library's; when the library keeps threads attached it is
// attached as a daemon thread named "tbjava-host-<thread id>". Prints a
// framed message when the VM refuses. False when there is no VM, env is
// null, or the attach failed.
// REQUIRES: *env is null on entry.
bool MyAttachCurrentThread(JNIEnv** env);

// Detaches the calling thread from the VM, if there is one.
void MyDetachCurrentThread();

extern TbJavaThreadList ThreadList;

// Pushes a host object on the calling thread's context for the scope, as
// every entry point that runs Java code for a host object does: one push,
// and one pop on every way out. ok() is false when the thread could not be
// attached.
class TbPushedHost {
 public:
  TbPushedHost(void* host, TbHostKind kind)
      : pushed_(ThreadList.GetThreadTbIntPtr(host, kind) != nullptr) {}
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

// Releases the calling thread's context and detaches it from the VM; inside
// an entry-point call (a host callback), when the outermost call returns.
// Always 1.
extern "C" int TbDetachThread();

#endif  // TBJAVA_BRIDGE_THREAD_CONTEXT_H_
