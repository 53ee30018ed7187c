// Kept for hosts that include "bridge/tbjava.h": the public interface is
// <tbjava/tbjava.h>.

#ifndef TBJAVA_BRIDGE_TBJAVA_H_
#define TBJAVA_BRIDGE_TBJAVA_H_

#include "tbjava/tbjava.h"

#endif  // TBJAVA_BRIDGE_TBJAVA_H_
