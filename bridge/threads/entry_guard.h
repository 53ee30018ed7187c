// The boundary of every exported entry point.
//
// Cancellation of the calling thread is held off while it is inside the
// library: no unwind starts inside it, and so none runs through the VM's
// frames or the library's state. A request that arrives meanwhile is acted
// on as the outermost entry point returns (that return is a cancellation
// point). An exception that a host callback throws is caught here and turned
// into a failure with a reason; an unwind that a host callback starts itself
// (pthread_exit) passes on after the library's scopes have released what
// they hold. No C++ exception crosses the boundary.

#ifndef TBJAVA_BRIDGE_THREADS_ENTRY_GUARD_H_
#define TBJAVA_BRIDGE_THREADS_ENTRY_GUARD_H_

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>

#include "bridge/threads/reasons.h"
#include "bridge/threads/thread_state.h"
#include "foundation/cancellation.h"

// Runs body() with cancellation held off, then acts on a pending request.
// A call nested in another one runs with it held off already.
template <typename Body>
auto TbWithCancellationHeld(Body&& body) -> decltype(body()) {
  const TbThreadState* state = TbThreadStateIfAny();
  if (state != nullptr && state->calls > 0) return body();
  TbCancellationHeld held;
  auto result = body();
  held.Release();
  return result;
}

// An entry point that reports through the calling thread's reason: empties
// the reason, runs body() (1 success, 0 failure with a reason), and turns an
// exception into a failure. Returns body()'s result.
template <typename Body>
int TbRunEntry(const char* what, Body&& body) {
  return TbWithCancellationHeld([&]() -> int {
    TbClearReason();
    try {
      return TbEndCall(body());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::bad_alloc&) {
      return TbFailedWith(what, "no memory");
    } catch (const std::exception& exception) {
      return TbFailedWith(what, exception.what());
    } catch (...) {
      return TbFailedWith(what, "an exception that is no std::exception");
    }
  });
}

// An entry point without a reason (TbFreeJava, TbDetachThread): runs body()
// and ignores an exception.
template <typename Body>
void TbRunQuietEntry(Body&& body) {
  TbWithCancellationHeld([&]() -> int {
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    return 0;
  });
}

#endif  // TBJAVA_BRIDGE_THREADS_ENTRY_GUARD_H_
