// The method specification of a direct run and of a service's location:
// "[location/]Class[:method]".

#ifndef TBJAVA_BRIDGE_CALLS_METHOD_SPEC_H_
#define TBJAVA_BRIDGE_CALLS_METHOD_SPEC_H_

#include <string>

// Splits a method specification "[location/]Class[:method]" (backslashes
// count as "/") into the location (a directory ending in "/", the found jar
// "location.jar", or ""), the class name as the class file is spelled on disk
// when it exists, and the method name ("main" when none is given). 1 when
// parsed; 0 for a null specification or an empty class name, or when the
// class file is missing and the location is empty.
int ParseMethodName(const char* specification, std::string& location, std::string& className,
                    std::string& methodName);

// Why ParseMethodName rejects `specification`, for a failure's reason.
std::string TbWhyNotAMethodSpecification(const char* specification);

#endif  // TBJAVA_BRIDGE_CALLS_METHOD_SPEC_H_
