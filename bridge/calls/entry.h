// The handlers of the host's entry points for services: service commands
// and renders.

#ifndef TBJAVA_BRIDGE_CALLS_ENTRY_H_
#define TBJAVA_BRIDGE_CALLS_ENTRY_H_

#include <string>

#include "tbjava/tbjava.h"

// The three handlers of TbsCommand. Each pushes `command` on the calling
// thread's context for the Java call and pops it on every way out.
// REQUIRES: a TbCallScope of the calling thread is open.
int TbInitService(TbServiceCommand* command, std::string& serviceName);
int TbExitService(TbServiceCommand* command, std::string& serviceName);
int TbCommand(TbServiceCommand* command, std::string& serviceName);

// Renders through the service registered under `serviceName`. 1 when the
// service rendered. The calling thread ends the call as any call does
// (attach.h): detached only when the library attached it.
int TbRender(TbRendererInt* renderer, std::string& serviceName);

#endif  // TBJAVA_BRIDGE_CALLS_ENTRY_H_
