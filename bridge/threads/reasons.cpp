/*
 * Stores one failure text per thread in its thread state, beside a cause and the call depth that
 * set it. An empty text means no reason, whatever the other two hold. TbFail and TbFailureCause
 * compare that depth with the current one to tell whose reason it is.
 */
#include "bridge/threads/reasons.h"

#include <algorithm>

#include "bridge/threads/thread_state.h"

int TbFail(const std::string& reason) { return TbFail(TbCause::kOther, reason); }

int TbFail(TbCause cause, const std::string& reason) {
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return 0;
  // A reason set at depth 2 gives way once the outer call fails at depth 1; one set at depth 1
  // stays.
  if (!state->last_error.empty() && state->last_error_depth <= state->calls) return 0;
  state->last_error_cause = static_cast<uint8_t>(cause);
  try {
    state->last_error = reason;
    state->last_error_depth = state->calls;
  } catch (...) {
    // A failed copy would otherwise leave the old text under the new cause.
    state->last_error.clear();
  }
  return 0;
}

TbCause TbFailureCause() {
  const TbThreadState* state = TbThreadStateIfAny();
  if (state == nullptr || state->last_error.empty() || state->last_error_depth < state->calls) {
    return TbCause::kOther;
  }
  return static_cast<TbCause>(state->last_error_cause);
}

extern "C" const char* TbGetLastError() {
  TbThreadState* state = TbThreadStateIfAny();
  return state != nullptr ? state->last_error.c_str() : "";
}

int TbFailedWith(const char* what, const char* why) noexcept {
  try {
    return TbFail(std::string(what) + " failed: " + why);
  } catch (...) {
    return 0;
  }
}

void TbSetNote(const std::string& note) noexcept {
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return;
  state->last_error_cause = static_cast<uint8_t>(TbCause::kOther);
  try {
    state->last_error = note;
    state->last_error_depth = state->calls;
  } catch (...) {
    state->last_error.clear();
  }
}

void TbAddToReason(const std::string& addition) noexcept {
  TbThreadState* state = TbPeekThreadState();
  if (state == nullptr || state->last_error.empty() || addition.empty()) return;
  try {
    // Without a newline, find returns npos, which insert would reject by throwing; min turns it
    // into an append.
    state->last_error.insert(std::min(state->last_error.find('\n'), state->last_error.size()),
                             " (" + addition + ")");
  } catch (...) {
  }
}
