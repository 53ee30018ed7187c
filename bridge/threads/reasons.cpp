#include "bridge/threads/reasons.h"

#include "bridge/threads/thread_state.h"

int TbFail(const std::string& reason) {
  TbThreadState* state = TbOwnThreadState();
  if (state == nullptr) return 0;
  if (!state->last_error.empty() && state->last_error_depth <= state->calls) return 0;
  try {
    state->last_error = reason;
    state->last_error_depth = state->calls;
  } catch (...) {
    state->last_error.clear();
  }
  return 0;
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
