// The context of one host thread inside the library: the host objects that
// the thread serves, which the natives of its Java code reach.

#ifndef TBJAVA_BRIDGE_THREADS_CONTEXT_H_
#define TBJAVA_BRIDGE_THREADS_CONTEXT_H_

#include <cstdint>
#include <string>
#include <vector>

// The kind of a host object on a context's stack. The natives of one family
// reach only host objects of their own kind (or of an unknown kind, which
// direct users of the thread list push).
enum class TbHostKind : uint8_t { kAny, kCommand, kInterface };

// The stack of host objects that one thread serves (it re-enters the library
// when Java code calls back into the host), the current host object, and the
// output of the last host command run by a native. Its address is the handle
// of the thread's Java code.
//
// Each push is a call of its own with an id, so that Java objects made for
// one call can tell when they are used outside it: the id of the innermost
// push is `call`, and the ids are not given again soon (they count on from
// `serial`, which outlives Reset, modulo 2^31, never 0).
// Not thread-safe: used only by its own thread. Never owns, calls or frees
// the host objects.
class TbJavaInt {
 public:
  TbJavaInt() : current(nullptr), depth(0), currentKind(TbHostKind::kAny), call(0), serial(0) {}
  virtual ~TbJavaInt() {}

  // Empties the context as a fresh one would be, keeping its memory and the
  // count of call ids.
  void Reset() {
    stack.clear();
    current = nullptr;
    currentKind = TbHostKind::kAny;
    call = 0;
    result.clear();
    depth = 0;
  }

  // The id for a new push: the next one after `serial`.
  uint32_t NextCall() {
    serial = (serial + 1) & kCallMask;
    if (serial == 0) serial = 1;
    return serial;
  }
  static constexpr uint32_t kCallMask = 0x7fffffff;

  // One push: the host object, its kind and the call's id.
  struct Entry {
    void* host;
    TbHostKind kind;
    uint32_t call;
  };

  std::vector<Entry> stack;  // host objects, oldest first (one vector: a push is one append)
  void* current;             // host of the top of `stack`, or null when it is empty
  std::string result;        // output of the last successful Int_Command
  int32_t depth;             // pushes not yet popped
  TbHostKind currentKind;    // the kind of `current`
  uint32_t call;             // the id of the innermost push, 0 when there is none
  uint32_t serial;           // the id given last
};

#endif  // TBJAVA_BRIDGE_THREADS_CONTEXT_H_
