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
// Not thread-safe: used only by its own thread. Never owns, calls or frees
// the host objects.
class TbJavaInt {
 public:
  TbJavaInt() : current(nullptr), depth(0), currentKind(TbHostKind::kAny) {}
  virtual ~TbJavaInt() {}

  // Empties the context as a fresh one would be, keeping its memory.
  void Reset() {
    stack.clear();
    kinds.clear();
    current = nullptr;
    currentKind = TbHostKind::kAny;
    result.clear();
    depth = 0;
  }

  std::vector<void*> stack;  // host objects, oldest first
  void* current;             // top of `stack`, or null when it is empty
  std::string result;        // output of the last successful Int_Command
  int32_t depth;             // pushes not yet popped
  std::vector<TbHostKind> kinds;  // the kind of each entry of `stack`
  TbHostKind currentKind;         // the kind of `current`
};

#endif  // TBJAVA_BRIDGE_THREADS_CONTEXT_H_
