// TbMsg: base class of a unit of work that is queued, processed and possibly
// given up on.
//
// A message carries an expiry limit in seconds and an ordering key (its
// priority), measures how long its processing took and tells whether it has
// waited too long. Times are processor time of the whole process (clock()),
// not wall-clock time. Derived message classes override Process, EndProcess
// and IsExpired.

#ifndef TBJAVA_FOUNDATION_MESSAGE_H_
#define TBJAVA_FOUNDATION_MESSAGE_H_

#include <ctime>

#include "foundation/object.h"

// Not thread-safe by itself: its operations take no lock. Threads that share
// a message serialise their calls with the object's Lock() / Unlock().
class TbMsg : public TbObject {
 public:
  // Expiry 300 seconds, priority 0.
  TbMsg();
  // Expiry `expiry` seconds, priority 0.
  explicit TbMsg(int expiry);
  TbMsg(int expiry, int priority);
  ~TbMsg() override;

  // Marks the start of processing: takes the start time, unless the message
  // is processed already or timing is disabled.
  virtual void Process();
  // Marks the message processed; with timing enabled stores the processor
  // time since the start and takes the start time again.
  virtual void EndProcess();
  // True when, with timing enabled and the message not processed, more whole
  // seconds of processor time than the expiry limit have passed since the
  // start (since construction if Process was never called).
  virtual bool IsExpired();

  // The processing time in milliseconds; 0 before EndProcess or with timing
  // disabled.
  int GetProcessTime();

  // Orders by priority only: true when this priority is the smaller.
  bool operator<(const TbMsg& other) const { return priority_ < other.priority_; }

 protected:
  // Timing is enabled at construction; with it disabled no time is taken or
  // compared.
  bool timing_enabled() const { return timing_enabled_; }
  void set_timing_enabled(bool enabled) { timing_enabled_ = enabled; }
  // The processor time (clock()) that expiry and processing time count from.
  clock_t start() const { return start_; }
  void set_start(clock_t start) { start_ = start; }

 private:
  clock_t start_;
  clock_t process_time_;
  bool processed_;
  bool timing_enabled_;
  int expiry_;    // seconds
  int priority_;  // ordering key
};

#endif  // TBJAVA_FOUNDATION_MESSAGE_H_
