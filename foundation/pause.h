// A sleep of the calling thread only, made with a select on no descriptors.

#ifndef TBJAVA_FOUNDATION_PAUSE_H_
#define TBJAVA_FOUNDATION_PAUSE_H_

// Sleeps about `microseconds` (a signal may end it early). Thread-safe.
void TbPause(long microseconds);

#endif  // TBJAVA_FOUNDATION_PAUSE_H_
