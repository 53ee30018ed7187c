#include "bridge/threads/reasons.h"

#include "bridge/threads/thread_state.h"

void TbClearReason() {
  if (TbThreadState* state = TbPeekThreadState()) {
    state->last_error.clear();
    state->last_error_cause = 0;
  }
}

int TbFail(const std::string& reason) { return TbFail(TbCause::kOther, reason); }

int TbFail(TbCause cause, const std::string& reason) {
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return 0;
  if (!state->last_error.empty() && state->last_error_depth <= state->calls) return 0;
  state->last_error_cause = static_cast<uint8_t>(cause);
  try {
    state->last_error = reason;
    state->last_error_depth = state->calls;
  } catch (...) {
    state->last_error.clear();
  }
  return 0;
}

TbCause TbFailureCause() {
  const TbThreadState* state = TbPeekThreadState();
  if (state == nullptr || state->last_error.empty() || state->last_error_depth < state->calls) {
    return TbCause::kOther;
  }
  return static_cast<TbCause>(state->last_error_cause);
}

int TbEndCall(int result) {
  if (result == 1) TbClearReason();
  return result;
}

extern "C" const char* TbGetLastError() {
  TbThreadState* state = TbPeekThreadState();
  return state != nullptr ? state->last_error.c_str() : "";
}

int TbFailedWith(const char* what, const char* why) noexcept {
  try {
    return TbFail(std::string(what) + " failed: " + why);
  } catch (...) {
    return 0;
  }
}
