/*
 * Times a message with one start mark that serves both the expiry check and the processing time.
 */
#include "foundation/message.h"

#include <cstdint>

TbMsg::TbMsg() : TbMsg(300, 0) {}

TbMsg::TbMsg(int expiry) : TbMsg(expiry, 0) {}

TbMsg::TbMsg(int expiry, int priority)
    : start_(clock()),
      process_time_(0),
      processed_(false),
      timing_enabled_(true),
      expiry_(expiry),
      priority_(priority) {}

TbMsg::~TbMsg() {}

void TbMsg::Process() {
  // Restarting the mark keeps the time spent waiting before this call out of the processing time.
  if (!processed_ && timing_enabled_) start_ = clock();
}

void TbMsg::EndProcess() {
  processed_ = true;
  if (timing_enabled_) {
    process_time_ = clock() - start_;
    start_ = clock();
  }
}

bool TbMsg::IsExpired() {
  if (processed_ || !timing_enabled_) return false;
  // Integer division drops the fraction: with a limit of 300, 300.9 seconds is not expired, 301
  // is.
  return (clock() - start_) / CLOCKS_PER_SEC > expiry_;
}

int TbMsg::GetProcessTime() {
  if (!processed_ || !timing_enabled_) return 0;
  // Widened before multiplying, so that a 32-bit clock_t cannot overflow.
  return static_cast<int>(static_cast<int64_t>(process_time_) * 1000 / CLOCKS_PER_SEC);
}
