/*
 * Splits the delay into a select timeout: 1500000 becomes 1 second and 500000 microseconds.
 */
#include "foundation/pause.h"

#include <sys/select.h>

void TbPause(long microseconds) {
  timeval delay;
  delay.tv_sec = microseconds / 1000000;
  delay.tv_usec = microseconds % 1000000;
  select(0, nullptr, nullptr, nullptr, &delay);
}
