// The class file of the model of the library's per-service call classes
// (bridge/services/java/ServiceCall.java), compiled with the library and
// carried in it (the build generates the definition).

#ifndef TBJAVA_BRIDGE_SERVICES_SERVICE_CALL_MODEL_H_
#define TBJAVA_BRIDGE_SERVICES_SERVICE_CALL_MODEL_H_

#include <cstddef>

extern const unsigned char kTbServiceCallModel[];
extern const size_t kTbServiceCallModelSize;

#endif  // TBJAVA_BRIDGE_SERVICES_SERVICE_CALL_MODEL_H_
