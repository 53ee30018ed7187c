#include "bridge/thread_context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "bridge/java_env.h"
#include "bridge/jni_refs.h"
#include "bridge/jvm.h"
#include "bridge/messages.h"

namespace {

// Moved on by RemoveAll, which destroys other threads' contexts: a thread's
// state names its context together with the generation it was made in.
std::atomic<uint64_t> context_generation{1};

uint64_t ThreadKey() { return static_cast<uint64_t>(pthread_self()); }

TbJavaInt* LiveContext(const TbThreadState* state) {
  if (state == nullptr || state->context == nullptr) return nullptr;
  if (state->context_generation != context_generation.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return state->context;
}

// A context between two uses: as a fresh one, with its memory kept.
void Park(TbJavaInt* context) {
  context->stack.clear();
  context->kinds.clear();
  context->current = nullptr;
  context->currentKind = TbHostKind::kAny;
  context->result.clear();
  context->depth = 0;
}

// The calling thread's environment when it is attached, else null.
JNIEnv* AttachedEnv() {
  JavaVM* vm = jvm;
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
    return nullptr;
  }
  return env;
}

void DetachEndingThread() {
  if (AttachedEnv() != nullptr) jvm->DetachCurrentThread();
}

}  // namespace

// Fixed-size slots for contexts in memory mapped below 2 GiB (MAP_32BIT), so
// that the address of a context, the handle of the Java code, fits in a
// positive Java int. Falls back to the heap when no such memory can be had.
// Not thread-safe: used only under the list's lock.
class TbJavaThreadList::Arena {
 public:
  Arena() = default;
  ~Arena() {
    for (void* chunk : chunks_) munmap(chunk, kChunkBytes);
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate() {
    if (free_ == nullptr && !Grow()) return ::operator new(sizeof(TbJavaInt), std::nothrow);
    Slot* slot = free_;
    free_ = slot->next;
    return slot;
  }

  void Release(void* memory) {
    if (!Owns(memory)) {
      ::operator delete(memory);
      return;
    }
    Slot* slot = static_cast<Slot*>(memory);
    slot->next = free_;
    free_ = slot;
  }

 private:
  union Slot {
    Slot* next;
    alignas(TbJavaInt) unsigned char storage[sizeof(TbJavaInt)];
  };
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr size_t kSlotsPerChunk = kChunkBytes / sizeof(Slot);

  bool Grow() {
    void* chunk = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (chunk == MAP_FAILED) return false;
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      munmap(chunk, kChunkBytes);
      return false;
    }
    Slot* slots = static_cast<Slot*>(chunk);
    for (size_t i = kSlotsPerChunk; i-- > 0;) {
      slots[i].next = free_;
      free_ = &slots[i];
    }
    return true;
  }

  bool Owns(const void* memory) const {
    const auto* byte = static_cast<const unsigned char*>(memory);
    for (void* chunk : chunks_) {
      const auto* base = static_cast<const unsigned char*>(chunk);
      if (byte >= base && byte < base + kChunkBytes) return true;
    }
    return false;
  }

  std::vector<void*> chunks_;
  Slot* free_ = nullptr;
};

TbJavaThreadList::TbJavaThreadList()
    : contexts_(new std::map<uint64_t, TbJavaInt*>), arena_(new Arena) {}

TbJavaThreadList::~TbJavaThreadList() {
  if (jvm != nullptr) return;
  RemoveAll();
  delete contexts_;
  delete arena_;
}

TbJavaInt* TbJavaThreadList::NewContext(TbThreadState* state) {
  TbLock<TbObject> lock(*this);
  void* memory = arena_->Allocate();
  if (memory == nullptr) return nullptr;
  TbJavaInt* context = new (memory) TbJavaInt;
  try {
    contexts_->emplace(ThreadKey(), context);
  } catch (...) {
    context->~TbJavaInt();
    arena_->Release(context);
    return nullptr;
  }
  state->context = context;
  state->context_generation = context_generation.load(std::memory_order_relaxed);
  return context;
}

void TbJavaThreadList::ReleaseContext(TbThreadState* state) {
  TbLock<TbObject> lock(*this);
  TbJavaInt* context = LiveContext(state);
  state->context = nullptr;
  if (context == nullptr) return;
  contexts_->erase(ThreadKey());
  context->~TbJavaInt();
  arena_->Release(context);
}

TbJavaInt* TbJavaThreadList::GetThreadTbIntPtr(void* host) {
  return GetThreadTbIntPtr(host, TbHostKind::kAny);
}

TbJavaInt* TbJavaThreadList::GetThreadTbIntPtr(void* host, TbHostKind kind) {
  if (host == nullptr) {
    TbJavaInt* context = LiveContext(TbPeekThreadState());
    return context != nullptr && context->depth > 0 ? context : nullptr;
  }
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return nullptr;
  TbJavaInt* context = LiveContext(state);
  if (context == nullptr || context->depth == 0) {
    // The first push of a use: the thread may have been detached since.
    JNIEnv* env = nullptr;
    if (!MyAttachCurrentThread(&env)) return nullptr;
    if (context == nullptr && (context = NewContext(state)) == nullptr) return nullptr;
  }
  try {
    context->stack.push_back(host);
    context->kinds.push_back(kind);
  } catch (...) {
    context->stack.resize(static_cast<size_t>(context->depth));
    return nullptr;
  }
  ++context->depth;
  context->current = host;
  context->currentKind = kind;
  return context;
}

void TbJavaThreadList::FreeThreadTbIntPtr(bool force) {
  TbThreadState* state = TbPeekThreadState();
  TbJavaInt* context = LiveContext(state);
  if (context == nullptr || context->depth == 0) {
    if (force) {
      if (state != nullptr) ReleaseContext(state);
      MyDetachCurrentThread();
    }
    return;
  }
  --context->depth;
  context->stack.pop_back();
  context->kinds.pop_back();
  context->current = context->stack.empty() ? nullptr : context->stack.back();
  context->currentKind = context->kinds.empty() ? TbHostKind::kAny : context->kinds.back();
  if (force) {
    ReleaseContext(state);
    MyDetachCurrentThread();
  } else if (context->depth == 0) {
    // Inside an entry point the end of its outermost call ends the use.
    if (state->calls == 0) {
      EndOfUse(state);
    } else {
      Park(context);
    }
  }
}

void TbJavaThreadList::EndOfUse(TbThreadState* state) {
  if (!state->used_vm && !state->detach_requested) return;
  // Pushes made outside any entry point go on after the outermost call.
  TbJavaInt* open = LiveContext(state);
  if (open != nullptr && open->depth > 0) return;
  state->used_vm = false;
  JNIEnv* env = AttachedEnv();
  const bool detach =
      state->detach_requested || (state->owns_attachment && !TbKeepsThreadsAttached());
  if (env != nullptr) {
    // What a detach would print and clear, a thread that stays attached
    // prints and clears now, so that no exception outlives the call.
    if (!detach && env->ExceptionCheck()) env->ExceptionDescribe();
    if (EnvList.HasRetired()) {
      TbExceptionStash stash(env);
      EnvList.ReclaimRetired(state);
    }
  }
  if (detach) {
    state->detach_requested = false;
    ReleaseContext(state);
    MyDetachCurrentThread();
  } else if (TbJavaInt* context = LiveContext(state)) {
    Park(context);
  }
}

void TbJavaThreadList::ThreadEnded(TbThreadState* state) {
  if (state->owns_attachment) TbDetachAtThreadExit(state, &DetachEndingThread);
  ReleaseContext(state);
}

void TbJavaThreadList::RemoveAll() {
  TbLock<TbObject> lock(*this);
  context_generation.fetch_add(1, std::memory_order_release);
  for (auto& entry : *contexts_) {
    entry.second->~TbJavaInt();
    arena_->Release(entry.second);
  }
  contexts_->clear();
}

bool TbJavaThreadList::IsCallingThreadContext(const TbJavaInt* context) {
  return context != nullptr && context == LiveContext(TbPeekThreadState());
}

size_t TbJavaThreadList::Count() {
  TbLock<TbObject> lock(*this);
  return contexts_->size();
}

void TbEndOfThreadUse(TbThreadState* state) { ThreadList.EndOfUse(state); }

void TbThreadEnded(TbThreadState* state) { ThreadList.ThreadEnded(state); }

namespace {

// Attaches the calling thread as the library's: a plain attach, or a named
// daemon thread when threads are kept attached.
jint AttachThread(JavaVM* vm, JNIEnv** env, bool daemon) {
  if (!daemon) return vm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
  char name[48];
  snprintf(name, sizeof(name), "tbjava-host-%ld", static_cast<long>(gettid()));
  JavaVMAttachArgs args;
  args.version = JNI_VERSION_1_4;
  args.name = name;
  args.group = nullptr;
  return vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(env), &args);
}

}  // namespace

bool MyAttachCurrentThread(JNIEnv** env) {
  JavaVM* vm = jvm;
  if (vm == nullptr || env == nullptr) return false;
  if (vm->GetEnv(reinterpret_cast<void**>(env), JNI_VERSION_1_4) == JNI_OK && *env != nullptr) {
    if (TbThreadState* state = TbPeekThreadState()) state->used_vm = true;
    return true;
  }
  *env = nullptr;
  // Without a state the attachment could never be undone.
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return false;
  const bool daemon = TbKeepsThreadsAttached();
  bool ok = true;
  try {
    if (AttachThread(vm, env, daemon) != JNI_OK) {
      PrintFramedMessage("Error in AttachCurrentThread");
      ok = false;
    }
  } catch (...) {
    PrintFramedMessage("Exception in AttachCurrentThread");
    ok = false;
  }
  if (*env == nullptr) {
    PrintFramedMessage("Null environment returned by AttachCurrentThread");
    ok = false;
  }
  if (ok) {
    state->owns_attachment = true;
    state->daemon = daemon;
    state->attachment_vm = TbVmGeneration();
    state->used_vm = true;
  }
  return ok;
}

void MyDetachCurrentThread() {
  if (jvm == nullptr) return;
  try {
    jvm->DetachCurrentThread();
  } catch (...) {
    PrintFramedMessage("Exception in DetachCurrentThread");
  }
  if (TbThreadState* state = TbPeekThreadState()) state->owns_attachment = false;
}

extern "C" int TbDetachThread() {
  try {
    TbThreadState* state = TbPeekThreadState();
    if (state != nullptr && state->calls > 0) {
      // Java code of the call still runs on the thread.
      state->detach_requested = true;
    } else {
      ThreadList.FreeThreadTbIntPtr(true);
    }
  } catch (...) {
  }
  return 1;
}
