// The class file of com.ardenwick.tolbry.start.JdkPreparation, compiled with
// the library and carried in it (the build generates the definition).

#ifndef TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_CLASS_H_
#define TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_CLASS_H_

#include <cstddef>

extern const unsigned char kTbJdkPreparationClass[];
extern const size_t kTbJdkPreparationClassSize;

#endif  // TBJAVA_BRIDGE_SERVICES_JDK_PREPARATION_CLASS_H_
