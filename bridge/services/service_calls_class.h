// The class file of com.ardenwick.tolbry.ServiceCalls, compiled with the
// library and carried in it (the build generates the definition).

#ifndef TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_CLASS_H_
#define TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_CLASS_H_

#include <cstddef>

extern const unsigned char kTbServiceCallsClass[];
extern const size_t kTbServiceCallsClassSize;

#endif  // TBJAVA_BRIDGE_SERVICES_SERVICE_CALLS_CLASS_H_
