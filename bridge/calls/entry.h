// The handlers of the host's entry points for services: service commands
// and renders.

#ifndef TBJAVA_BRIDGE_CALLS_ENTRY_H_
#define TBJAVA_BRIDGE_CALLS_ENTRY_H_

#include <memory>
#include <string>

#include "tbjava/tbjava.h"

class TbJavaEnv;
struct TbCallRecord;

// The three handlers of TbsCommand. Each pushes `command` on the calling
// thread's context for the Java call and pops it on every way out.
// REQUIRES: a TbCallScope of the calling thread is open.
int TbInitService(TbServiceCommand* command, std::string& serviceName);
int TbExitService(TbServiceCommand* command, std::string& serviceName);
int TbCommand(TbServiceCommand* command, std::string& serviceName);

// What TB_INIT_SERVICE loads for `command`: its parameter
// TB_JAVA_SERVICE_PATH split into the location and the class name. False,
// with the reason set, for an empty or malformed path.
bool TbServiceLocation(TbServiceCommand* command, const std::string& serviceName,
                       std::string* location, std::string* className);
// Loads `className` from `location` as the service `serviceName`, whose
// calls count in `record` (TbServiceRecord), and runs its Init. Null, with
// the reason set and the instance destroyed, when either fails.
// REQUIRES: a TbCallScope is open and the calling thread has pushed the
// command object that Init is to see.
std::unique_ptr<TbJavaEnv> TbStartService(const std::string& serviceName,
                                          const std::string& location, const std::string& className,
                                          TbCallRecord* record);

// Renders through the service registered under `serviceName`. 1 when the
// service rendered. The calling thread ends the call as any call does
// (attach.h): detached only when the library attached it.
int TbRender(TbRendererInt* renderer, std::string& serviceName);

#endif  // TBJAVA_BRIDGE_CALLS_ENTRY_H_
