// What the library keeps for each host thread that enters it, and the one
// registry of those threads.
//
// A thread's state is made on its first use of the library and lives until
// the thread ends. It holds the thread's context (context.h), whose address
// is the handle of the thread's Java code, so states live in memory below
// 2 GiB where it can be had. The registry links every state for the scans
// of shutdown and reclamation, and undoes the thread's attachment when the
// thread ends. Nothing here calls Java code but that last detach.

#ifndef TBJAVA_BRIDGE_THREADS_THREAD_STATE_H_
#define TBJAVA_BRIDGE_THREADS_THREAD_STATE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/threads/context.h"
#include "foundation/object.h"

// A function defined inline, so that the path of every call inlines it, that
// the library still exports under its name, as when it was out of line.
#define TB_EXPORTED_INLINE __attribute__((used)) inline

// What one call holds on to: the objects it may still reach, which
// reclamation must not destroy (reclaim.h).
constexpr int kTbPinsPerFrame = 2;

// Moved on each time class loaders are destroyed whose ThreadLocal entries
// the threads must drop (thread_locals.h). Written only then, and alone in its
// cache line, so that its read on every entry into the VM is a load of a line
// that no call writes.
struct alignas(64) TbLoaderGenerationLine {
  std::atomic<uint64_t> value{0};
};
extern TbLoaderGenerationLine TbLoaderGeneration;

struct TbCallCounters;  // call_stats.h

// A thread's last lookup of an object by name in a registry that moves a
// generation on with every change (the registry of services): the name, the
// object found, and the generation it was found in. A registry that finds
// its generation unchanged may hand the object out again without a lookup.
// Not thread-safe: used by its own thread only.
struct TbLookupCache {
  static constexpr size_t kMaxName = 64;  // longer names are not kept
  uint64_t generation = 0;                // 0: nothing kept
  const void* object = nullptr;
  uint32_t length = 0;
  char name[kMaxName];
};

// What the Java code of one render set of the host's answer (tbrend's
// setStatus and addHeader), kept for the host to read once the render
// returned (TbGetRenderResponse). Not thread-safe: used by its own thread only.
struct TbRenderResponse {
  // One tbrend object whose calls the rendering thread made while Render
  // ran, and what they set: the render's own request, or one that Java code
  // made or kept. The end of Render keeps what its request set.
  struct Caller {
    void* ref = nullptr;  // a JNI global reference to the object
    int status = 0;
    std::string headers;
  };

  bool open = false;    // Render runs: the calls are taken
  int status = 0;       // 0: none set
  std::string headers;  // one "Name: value\n" line a header, in their order
  std::vector<Caller> callers;  // while open; empty when no call came

  // Forgets what an earlier render set; keeps the text's memory.
  // REQUIRES: no callers are left (their references are deleted).
  void Clear() {
    open = false;
    status = 0;
    headers.clear();
  }
};

// The part of a thread's state that belongs to one call depth.
// Thread-safe: `pins` and `entry` are written by their own thread and read
// by a reclaiming one or by shutdown's report; `text` is used by its own
// thread only.
struct TbCallFrame {
  std::atomic<const void*> pins[kTbPinsPerFrame] = {};
  // What the call is ("TbsCommand TB_EXIT_SERVICE", a literal) while it is
  // open; null for an ordinary command (which costs least so) and once the
  // call has ended.
  std::atomic<const char*> entry{nullptr};
  std::string text;  // scratch text of the call, kept so that its memory is reused
  TbRenderResponse response;  // of the render made at this depth last
};

// One host thread as the library sees it.
// Thread-safe: fields are used by their own thread only, except where noted.
// The state is aligned to two cache lines, so that no two states share a
// line (or a pair of lines that the processor fetches together): a call
// writes only its own thread's lines.
struct alignas(128) TbThreadState {
  TbThreadState();
  ~TbThreadState();
  TbThreadState(const TbThreadState&) = delete;
  TbThreadState& operator=(const TbThreadState&) = delete;

  // Nonzero while the thread is inside an entry-point call. Written by its
  // own thread, read by shutdown.
  std::atomic<uint32_t> in_call{0};
  // Set by a reclaiming thread when the thread pinned what it would have
  // destroyed: the thread then reclaims when it lets go (reclaim.h).
  std::atomic<bool> reclaim_due{false};
  // The context is made. Cleared by the thread list's RemoveAll on another
  // thread, at shutdown, when no call is open.
  std::atomic<bool> has_context{false};
  // The thread created the VM, which named it "main" for the attachment it
  // gave it. Written by TbInitJava, read by shutdown's report.
  std::atomic<bool> created_vm{false};
  // The thread's id in the system (gettid), set when the state is made.
  long thread_id = 0;
  // The name of the Java thread while the library attaches it,
  // "tbjava-host-<thread_id>", made with the state so that an attach asks
  // the system for nothing and formats nothing.
  char java_name[32] = {};

  int calls = 0;                  // entry-point calls open on the thread
  bool used_vm = false;           // the open calls reached the VM
  bool detach_requested = false;  // TbDetachThread during a call
  bool owns_attachment = false;   // the library attached the thread
  bool daemon = false;            // ... as a daemon thread
  uint64_t attachment_vm = 0;     // the VM generation it attached to
  // The TbLoaderGeneration up to which the thread's Java thread has no
  // ThreadLocal entries of destroyed loaders left: the value when the state
  // was made or the thread attached (a new Java thread has none), and moved
  // on as the thread drops them.
  uint64_t loader_generation;
  TbJavaInt context;             // meaningful while has_context
  std::string last_error;        // why the last entry-point call failed
  int last_error_depth = 0;      // `calls` when it was set
  uint8_t last_error_cause = 0;  // the kind of failure it tells of (reasons.h)
  TbLookupCache lookup;          // the thread's last lookup of a service

  // The thread's figures of service calls, one counter set per slot
  // (call_stats.h), made on first use: the table is replaced only under the
  // registry's lock, by the thread itself, and read by other threads only
  // under that lock; its entries are published with release. Folded into
  // the totals of ended threads and freed with the state.
  std::atomic<std::atomic<TbCallCounters*>*> call_table{nullptr};
  uint32_t call_table_size = 0;  // written under the registry's lock

  // The context while it is made, else null.
  TbJavaInt* LiveContext() {
    return has_context.load(std::memory_order_relaxed) ? &context : nullptr;
  }
  // Makes the context (empty) unless it is made.
  TbJavaInt* MakeContext() {
    if (!has_context.load(std::memory_order_relaxed)) {
      context.Reset();
      has_context.store(true, std::memory_order_relaxed);
    }
    return &context;
  }
  // Releases the context: it is empty and no longer made (its memory is kept
  // for the thread's next use).
  void ReleaseContext() {
    context.Reset();
    has_context.store(false, std::memory_order_relaxed);
  }

  // The frame of call depth `depth` (0 for the outermost call), made on
  // first use. Throws std::bad_alloc when no memory can be had for it.
  TbCallFrame& Frame(int depth);
  // The same, inline for the first depths.
  TbCallFrame& FrameAt(int depth) { return depth < kInlineFrames ? frames_[depth] : Frame(depth); }

  // Calls visit(frame) for every frame made so far. Any thread may call it
  // while it holds a TbThreadScan.
  template <typename Visit>
  void ForEachFrame(Visit&& visit) const;

  // Registry links, guarded by the registry's lock.
  TbThreadState* next = nullptr;
  TbThreadState* prev = nullptr;

 private:
  static constexpr int kInlineFrames = 4;
  static constexpr int kChunkFrames = 16;
  struct FrameChunk {
    TbCallFrame frames[kChunkFrames];
    std::atomic<FrameChunk*> next{nullptr};
  };
  TbCallFrame frames_[kInlineFrames];
  std::atomic<FrameChunk*> more_{nullptr};  // freed with the state
};

template <typename Visit>
void TbThreadState::ForEachFrame(Visit&& visit) const {
  for (const TbCallFrame& frame : frames_) visit(frame);
  for (const FrameChunk* chunk = more_.load(std::memory_order_acquire); chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    for (const TbCallFrame& frame : chunk->frames) visit(frame);
  }
}

// The calling thread's state, made on first use; null only when no memory
// can be had for it. Takes the registry's lock once per thread.
TbThreadState* TbOwnThreadState();

// The calling thread's state, or null when it has none yet. Takes no lock.
TbThreadState* TbPeekThreadState();

namespace tb_thread_state {
// The calling thread's state, or null: what TbPeekThreadState returns. One
// pointer in the static TLS block, which glibc keeps room for in libraries
// loaded with dlopen, is reached without a call to __tls_get_addr.
extern __thread TbThreadState* own __attribute__((tls_model("initial-exec")));
}  // namespace tb_thread_state

// TbPeekThreadState and TbOwnThreadState for the path of every call: inline,
// without a call once the state is made.
inline TbThreadState* TbThreadStateIfAny() { return tb_thread_state::own; }
inline TbThreadState* TbThreadStateMade() {
  TbThreadState* state = tb_thread_state::own;
  return state != nullptr ? state : TbOwnThreadState();
}

// Holds the registry's lock while it lives, so that states can be visited:
// no state is made or destroyed meanwhile.
class TbThreadScan {
 public:
  TbThreadScan();
  ~TbThreadScan();
  TbThreadScan(const TbThreadScan&) = delete;
  TbThreadScan& operator=(const TbThreadScan&) = delete;

  // The first state; states link on through `next`.
  TbThreadState* first() const;
};

// The generation of the VM: moved on each time a VM is destroyed, so that an
// attachment made to an earlier VM is never undone on a later one.
uint64_t TbVmGeneration();

// The thread-exit side of shutdown. A thread that the library attached
// detaches itself when it ends, under the lock these take, unless its
// attachment belongs to a VM that is gone, or it is a daemon thread and
// daemon detaches are closed (the VM being destroyed does not wait for
// daemon threads, and one that detached then would wait for ever).
// REQUIRES: only TbFreeJava calls these, in this order.
void TbCloseDaemonDetaches();  // before DestroyJavaVM
// After DestroyJavaVM: clears the VM handle `jvm`, moves the generation on
// and opens daemon detaches again, in one step of the lock.
void TbEndVmGeneration();

// Folds the thread's call figures into the totals of ended threads and frees
// them (call_stats.h). REQUIRES: the registry's lock is held; the thread is
// ending (or never made a call).
void TbFoldCallCounters(TbThreadState* state);

// True in a child process made by fork() from a process whose threads had
// used the library: the threads, calls and VM of the parent are not in the
// child, which must not use them.
bool TbInForkedChild();
namespace tb_thread_state {
extern std::atomic<bool> forked_child;  // what TbInForkedChild returns
}  // namespace tb_thread_state
inline bool TbInForkedChildInline() {
  return tb_thread_state::forked_child.load(std::memory_order_relaxed);
}

#endif  // TBJAVA_BRIDGE_THREADS_THREAD_STATE_H_
