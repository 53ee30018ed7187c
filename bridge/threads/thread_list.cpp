#include "bridge/threads/thread_list.h"

#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"

TbJavaThreadList::~TbJavaThreadList() {}

TbJavaInt* TbJavaThreadList::GetThreadTbIntPtr(void* host) {
  return GetThreadTbIntPtr(host, TbHostKind::kAny);
}

TbJavaInt* TbJavaThreadList::GetThreadTbIntPtr(void* host, TbHostKind kind) {
  if (host == nullptr) {
    TbThreadState* state = TbThreadStateIfAny();
    TbJavaInt* context = state != nullptr ? state->LiveContext() : nullptr;
    return context != nullptr && context->depth > 0 ? context : nullptr;
  }
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return nullptr;
  TbJavaInt* context = state->LiveContext();
  if (context == nullptr || context->depth == 0) {
    // The first push of a use: the thread may have been detached since.
    JNIEnv* env = nullptr;
    if (!MyAttachCurrentThread(&env)) return nullptr;
    context = state->MakeContext();
  }
  return Push(context, host, kind);
}

void TbJavaThreadList::FreeThreadTbIntPtr(bool force) {
  TbThreadState* state = TbThreadStateIfAny();
  TbJavaInt* context = state != nullptr ? state->LiveContext() : nullptr;
  if (context == nullptr || context->depth == 0) {
    if (force) {
      if (state != nullptr) state->ReleaseContext();
      MyDetachCurrentThread();
    }
    return;
  }
  Pop(context);
  if (force) {
    state->ReleaseContext();
    MyDetachCurrentThread();
  } else if (context->depth == 0) {
    // Inside an entry point the end of its outermost call ends the use.
    if (state->calls == 0) {
      TbDetachOrPark(state);
    } else {
      context->Reset();
    }
  }
}

void TbJavaThreadList::RemoveAll() {
  TbThreadScan scan;
  for (TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    state->ReleaseContext();
  }
}

bool TbJavaThreadList::IsCallingThreadContext(const TbJavaInt* context) {
  if (context == nullptr) return false;
  TbThreadState* state = TbThreadStateIfAny();
  return state != nullptr && context == state->LiveContext();
}

bool TbJavaThreadList::IsCallingThreadSlot(const TbJavaInt* context) {
  if (context == nullptr) return false;
  TbThreadState* state = TbPeekThreadState();
  return state != nullptr && context == &state->context;
}

size_t TbJavaThreadList::Count() {
  size_t count = 0;
  TbThreadScan scan;
  for (TbThreadState* state = scan.first(); state != nullptr; state = state->next) {
    if (state->has_context.load(std::memory_order_relaxed)) ++count;
  }
  return count;
}

extern "C" int TbDetachThread() {
  TbRunQuietEntry([] {
    // Through the gate, like every entry point: refused while TbFreeJava
    // runs, and waited for by a TbFreeJava that begins meanwhile.
    TbCallScope scope("TbDetachThread");
    if (!scope.ok()) return;
    TbThreadState* state = scope.state();
    if (state->calls == 1) {
      ThreadList.FreeThreadTbIntPtr(true);
    } else {
      // Java code of an outer call still runs on the thread: its end
      // detaches it.
      state->detach_requested = true;
    }
  });
  return 1;
}
