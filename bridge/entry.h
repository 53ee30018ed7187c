// The host's entry points for services: service commands, direct method
// runs and renders, and the method specification they share.

#ifndef TBJAVA_BRIDGE_ENTRY_H_
#define TBJAVA_BRIDGE_ENTRY_H_

#include <jni.h>

#include <string>

#include "bridge/tbjava.h"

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

// The three handlers of TbsCommand. Each pushes `command` on the calling
// thread's context for the Java call and pops it on every way out.
int TbInitService(TbServiceCommand* command, std::string& serviceName);
int TbExitService(TbServiceCommand* command, std::string& serviceName);
int TbCommand(TbServiceCommand* command, std::string& serviceName);

// Finds, once per VM, what renders need of tbrend; forgets it again before
// the VM goes.
void LoadRendererIds(JNIEnv* env);
void FreeRendererIds(JNIEnv* env);

// Renders through the service registered under `serviceName`. 1 when the
// service rendered. The calling thread ends the call as any call does
// (thread_state.h): detached only when the library attached it.
int TbRender(TbRendererInt* renderer, std::string& serviceName);

#endif  // TBJAVA_BRIDGE_ENTRY_H_
