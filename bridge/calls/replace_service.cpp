// TbReplaceService: a service replaced by a new instance of itself, with no
// moment in which its name finds nothing or a half-initialised instance.

#include <chrono>
#include <memory>
#include <string>

#include "bridge/base/messages.h"
#include "bridge/calls/entry.h"
#include "bridge/services/env_list.h"
#include "bridge/services/java_env.h"
#include "bridge/services/metrics.h"
#include "bridge/threads/attach.h"
#include "bridge/threads/call_scope.h"
#include "bridge/threads/entry_guard.h"
#include "bridge/threads/reasons.h"
#include "bridge/threads/reclaim.h"
#include "bridge/threads/thread_list.h"

namespace {

constexpr char kServiceName[] = "TB_JAVA_SERVICE_NAME";
// As for TbsCommand: a longer (or negative) announced size fails the call.
constexpr int kMaxNameBytes = 64 * 1024;

bool ReadName(TbServiceCommand* command, std::string* name) {
  int needed = 0;
  command->GetParameter(kServiceName, nullptr, 0, &needed);
  if (needed < 0 || needed > kMaxNameBytes) {
    return TbFail("the host announced a service name of " + std::to_string(needed) + " bytes");
  }
  name->assign(static_cast<size_t>(needed) + 1, '\0');
  command->GetParameter(kServiceName, &(*name)[0], needed + 1, nullptr);
  name->resize(name->find('\0'));
  return true;
}

std::chrono::steady_clock::time_point Deadline(int drain_ms) {
  if (drain_ms < 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
}

// REQUIRES: a TbCallScope of the calling thread is open.
int Replace(TbServiceCommand* command, const std::string& name, int drain_ms,
            TbCallFrame& frame) {
  std::string location, class_name;
  if (!TbServiceLocation(command, name, &location, &class_name)) return 0;
  TbPushedHost pushed(command, TbHostKind::kCommand);
  if (!pushed.ok()) return TbFail(TbNoEnvironmentReason());

  const std::string label = "service \"" + name + "\"";
  // A call that runs in the instance to replace, on this very thread, would
  // wait for itself.
  if (TbPinnedByOuterCall(EnvList.Find(name))) {
    return TbFail(label + ": TbReplaceService was called from inside a call of the instance " +
                  "that it would replace, which cannot return before that instance exits");
  }
  TbUnpin(frame.pins[1]);

  // Made after `pushed`, so that a failed instance is destroyed while the
  // thread is still attached. The instance registered now serves on.
  // The new instance's Init and the old one's Exit count as the service's.
  TbCallRecord* record = TbServiceRecord(name, true);
  std::unique_ptr<TbJavaEnv> fresh;
  {
    TbCallMeter meter(record, TbCallKind::kInit);
    fresh = TbStartService(name, location, class_name, record);
    if (meter.End(fresh != nullptr ? 1 : 0) == 0) return 0;
  }
  TbJavaEnv* old = nullptr;
  if (!EnvList.Swap(name, fresh.release(), &old)) {
    return TbFail("no memory to register the new instance of the " + label);
  }
  if (old == nullptr) return 1;

  if (!TbWaitUntilUnpinned(old, Deadline(drain_ms))) {
    TbMessage(("*** The replaced instance of the " + label + " still ran calls after " +
               std::to_string(drain_ms) +
               " ms: it is destroyed without its Exit once they have returned ***\n")
                  .c_str());
    TbJavaEnvList::Discard(old);
    return 1;
  }
  TbCallMeter meter(record, TbCallKind::kExit);
  if (meter.End(old->Run("Exit", true) ? 1 : 0) == 0) {
    const char* why = TbGetLastError();
    TbMessage(("*** The Exit of the replaced instance of the " + label +
               " failed; it is destroyed all the same: " + (why != nullptr ? why : "") +
               " ***\n")
                  .c_str());
  }
  TbJavaEnvList::Discard(old);
  return 1;
}

}  // namespace

extern "C" int TbReplaceService(TbServiceCommand* command, int drain_ms) {
  return TbRunEntry("TbReplaceService", [&] {
    if (command == nullptr) {
      return TbFail("TbReplaceService needs a command object; it was given null");
    }
    TbCallScope scope("TbReplaceService");
    if (!scope.ok()) return TbFail(scope.Why());
    std::string& name = scope.Text();
    if (!ReadName(command, &name)) return 0;
    return Replace(command, name, drain_ms, scope.frame());
  });
}
