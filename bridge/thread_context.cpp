#include "bridge/thread_context.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "bridge/jvm.h"

namespace {

// The calling thread's own context, as the list last left it. `generation`
// ties it to the list's contents: RemoveAll destroys other threads' contexts
// and moves the generation on, which voids every copy at once.
struct OwnContext {
  const TbJavaInt* context;
  uint64_t generation;
};
thread_local OwnContext own_context = {nullptr, 0};
std::atomic<uint64_t> context_generation{1};

uint64_t ThreadKey() { return static_cast<uint64_t>(pthread_self()); }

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
    if (free_ == nullptr && !Grow()) return ::operator new(sizeof(TbJavaInt));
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
    chunks_.push_back(chunk);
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

TbJavaThreadList::TbJavaThreadList() : arena_(new Arena) {}

TbJavaThreadList::~TbJavaThreadList() {
  RemoveAll();
  delete arena_;
}

TbJavaInt* TbJavaThreadList::NewContext() { return new (arena_->Allocate()) TbJavaInt; }

void TbJavaThreadList::DeleteContext(TbJavaInt* context) {
  context->~TbJavaInt();
  arena_->Release(context);
}

TbJavaInt* TbJavaThreadList::GetThreadTbIntPtr(void* host) {
  TbLock<TbObject> lock(*this);
  const uint64_t key = ThreadKey();
  auto found = contexts_.find(key);
  TbJavaInt* context = found == contexts_.end() ? nullptr : found->second;
  if (host == nullptr) return context;
  if (context == nullptr) {
    context = NewContext();
    JNIEnv* env = nullptr;
    if (!MyAttachCurrentThread(&env)) {
      DeleteContext(context);
      return nullptr;
    }
    contexts_.emplace(key, context);
    own_context = {context, context_generation.load(std::memory_order_relaxed)};
  }
  ++context->depth;
  context->stack.push_back(host);
  context->current = host;
  return context;
}

void TbJavaThreadList::FreeThreadTbIntPtr(bool force) {
  TbLock<TbObject> lock(*this);
  auto found = contexts_.find(ThreadKey());
  if (found == contexts_.end()) {
    if (force) MyDetachCurrentThread();
    return;
  }
  TbJavaInt* context = found->second;
  if (context->depth > 0) {
    --context->depth;
    if (!context->stack.empty()) {
      context->stack.pop_back();
      context->current = context->stack.empty() ? nullptr : context->stack.back();
    }
  }
  if (force || context->depth == 0) {
    MyDetachCurrentThread();
    own_context.context = nullptr;
    DeleteContext(context);
    contexts_.erase(found);
  }
}

void TbJavaThreadList::RemoveAll() {
  TbLock<TbObject> lock(*this);
  context_generation.fetch_add(1, std::memory_order_release);
  for (auto& entry : contexts_) DeleteContext(entry.second);
  contexts_.clear();
}

bool TbJavaThreadList::IsCallingThreadContext(const TbJavaInt* context) {
  return context != nullptr && own_context.context == context &&
         own_context.generation == context_generation.load(std::memory_order_acquire);
}

size_t TbJavaThreadList::Count() {
  TbLock<TbObject> lock(*this);
  return contexts_.size();
}

void PrintFramedMessage(const char* message) {
  static const char kFrame[] = "*****\n*****\n*****\n*****\n*****";
  fprintf(stdout, "%s\n%s\n%s", kFrame, message, kFrame);
  fflush(stdout);
}

bool MyAttachCurrentThread(JNIEnv** env) {
  if (jvm == nullptr || env == nullptr) return false;
  bool ok = true;
  try {
    if (jvm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr) != JNI_OK) {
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
  return ok;
}

void MyDetachCurrentThread() {
  if (jvm == nullptr) return;
  try {
    jvm->DetachCurrentThread();
  } catch (...) {
    PrintFramedMessage("Exception in DetachCurrentThread");
  }
}

extern "C" int TbDetachThread() {
  ThreadList.FreeThreadTbIntPtr(true);
  return 1;
}
