// The thread list: each host thread's context, pushed and popped by the entry
// points that run Java code for a host object, and reached by the natives.

#ifndef TBJAVA_BRIDGE_THREADS_THREAD_LIST_H_
#define TBJAVA_BRIDGE_THREADS_THREAD_LIST_H_

#include <cstddef>

#include "bridge/threads/context.h"
#include "bridge/threads/thread_state.h"
#include "foundation/object.h"

// The contexts of the host threads, kept in their thread states (one
// registry: thread_state.h). The first push of a thread's outermost use
// attaches the thread when it is not attached; the end of that use (its last
// pop, or the end of the outermost entry-point call) detaches it again only
// when the library attached it and does not keep threads attached. A context
// lives until its thread is detached by the library or ends; between uses it
// is parked empty, as a fresh one would be. One instance, ThreadList.
// Thread-safe: a thread reaches its own context without any lock; no lock is
// taken on the path of a call (the registry's lock is taken once in a
// thread's life, when its state is made).
class TbJavaThreadList : public TbObject {
 public:
  TbJavaThreadList() = default;
  // Does nothing: the contexts belong to the thread states, which outlive
  // the library's static objects (threads may end after them).
  virtual ~TbJavaThreadList();

  // With a host object: pushes it on the calling thread's context, attaching
  // the thread first when it is not attached and making the context when it
  // has none; null when the attach fails. With null: the calling thread's
  // context while it has pushes, else null; nothing is made or pushed.
  TbJavaInt* GetThreadTbIntPtr(void* host);
  TbJavaInt* GetThreadTbIntPtr(void* host, TbHostKind kind);

  // Pops the calling thread's context once. With `force`, then releases the
  // context and detaches the thread whatever the depth (a thread without a
  // context is only detached). Without it nothing is freed: the last pop
  // parks the context, and outside any entry-point call it ends the thread's
  // use as the end of an outermost call does (TbDetachOrPark, attach.h).
  void FreeThreadTbIntPtr(bool force);

  // The push and pop of an entry point that attached the calling thread
  // itself (MyAttachCurrentThread) inside its TbCallScope: as
  // GetThreadTbIntPtr with a host object and FreeThreadTbIntPtr(false), for
  // the thread's own `state`, without looking at the attachment again. Push
  // returns null only when no memory can be had.
  // REQUIRES: `state` is the calling thread's, inside an entry-point call;
  // the thread is attached.
  static TbJavaInt* PushInCall(TbThreadState* state, void* host, TbHostKind kind);
  static void PopInCall(TbThreadState* state);

  // Pushes `host` on `context`, which is made; null when no memory can be
  // had. Pops the top of `context`, which has pushes.
  static TbJavaInt* Push(TbJavaInt* context, void* host, TbHostKind kind);
  static void Pop(TbJavaInt* context);

  // Releases every context without detaching any thread.
  // REQUIRES: no thread is inside the library.
  void RemoveAll();

  // True when `context` is the calling thread's own live context. Takes no
  // lock.
  static bool IsCallingThreadContext(const TbJavaInt* context);
  // True when `context` is the memory of the calling thread's context, live
  // or not. Takes no lock.
  static bool IsCallingThreadSlot(const TbJavaInt* context);

  // Number of contexts made, parked ones included.
  size_t Count();
};

extern TbJavaThreadList ThreadList;

inline TbJavaInt* TbJavaThreadList::Push(TbJavaInt* context, void* host, TbHostKind kind) {
  try {
    // Leaves the stack as it was when it throws.
    context->stack.push_back(TbJavaInt::Entry{host, kind, context->NextCall()});
  } catch (...) {
    return nullptr;
  }
  ++context->depth;
  context->current = host;
  context->currentKind = kind;
  context->call = context->stack.back().call;
  return context;
}

inline void TbJavaThreadList::Pop(TbJavaInt* context) {
  --context->depth;
  context->stack.pop_back();
  if (context->stack.empty()) {
    context->current = nullptr;
    context->currentKind = TbHostKind::kAny;
    context->call = 0;
    return;
  }
  const TbJavaInt::Entry& top = context->stack.back();
  context->current = top.host;
  context->currentKind = top.kind;
  context->call = top.call;
}

inline TbJavaInt* TbJavaThreadList::PushInCall(TbThreadState* state, void* host, TbHostKind kind) {
  TbJavaInt* context = state->LiveContext();
  if (context == nullptr || context->depth == 0) context = state->MakeContext();
  return Push(context, host, kind);
}

inline void TbJavaThreadList::PopInCall(TbThreadState* state) {
  TbJavaInt* context = state->LiveContext();
  if (context == nullptr || context->depth == 0) return;
  Pop(context);
  // The end of the outermost call ends the use.
  if (context->depth == 0) context->Reset();
}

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

// The same for an entry point that has attached the thread itself inside
// its TbCallScope (PushInCall).
class TbPushedHostInCall {
 public:
  TbPushedHostInCall(TbThreadState* state, void* host, TbHostKind kind)
      : state_(TbJavaThreadList::PushInCall(state, host, kind) != nullptr ? state : nullptr) {}
  ~TbPushedHostInCall() {
    if (state_ != nullptr) TbJavaThreadList::PopInCall(state_);
  }
  TbPushedHostInCall(const TbPushedHostInCall&) = delete;
  TbPushedHostInCall& operator=(const TbPushedHostInCall&) = delete;
  bool ok() const { return state_ != nullptr; }

 private:
  TbThreadState* state_;
};

// Whether `host` is a host object that the calling thread's open calls
// serve (pushed on its context), and when it is, the kind it was pushed as:
// an entry point handed such an object for another family can tell it is
// wrong before it calls it. Takes no lock; on a thread that serves no host
// object it reads nothing but `state`.
inline bool TbServesHost(TbThreadState* state, const void* host, TbHostKind* kind) {
  TbJavaInt* context = state != nullptr ? state->LiveContext() : nullptr;
  if (context == nullptr || context->depth == 0) return false;
  for (size_t i = context->stack.size(); i-- > 0;) {
    if (context->stack[i].host == host) {
      *kind = context->stack[i].kind;
      return true;
    }
  }
  return false;
}

// Offered to hosts; the library does not lock it.
extern TbMutex ProtectAttach;

// Releases the calling thread's context and detaches it from the VM; inside
// an entry-point call (a host callback), when the outermost call returns.
// Waits for or is refused by a running TbFreeJava. Always 1.
extern "C" int TbDetachThread();

#endif  // TBJAVA_BRIDGE_THREADS_THREAD_LIST_H_
