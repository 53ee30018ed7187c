// A trial start of the Java VM in a short-lived child process, for options
// that may make the VM end the process it is created in (TbOptionsToTryFirst
// in options.h): the child, the helper program tbjava-vm-trial that lies in
// the folder tbjava/ beside the library, opens the same runtime library,
// creates a VM with the same options, says through a pipe of its own
// whether the VM came up, and ends at once either way.
//
// The child is started with posix_spawn, which is safe in a process with
// many threads: nothing of the parent runs in the child before the helper
// is executed. It gets the parent's environment and working directory, its
// standard input from /dev/null, and of the parent's descriptors only the
// pipes that take what its VM prints (its standard output and error) and its
// verdict. What the options do when the VM starts happens in the child too:
// an agent runs there first, a log file is written there first.
//
// A trial costs about one creation of the VM; it is made only for options
// outside the safe list.

#ifndef TBJAVA_BRIDGE_VM_VM_TRIAL_H_
#define TBJAVA_BRIDGE_VM_VM_TRIAL_H_

#include <string>
#include <vector>

struct TbVmTrial {
  enum class Outcome {
    kStarted,    // the VM came up in the child
    kRefused,    // JNI_CreateJavaVM returned `code` (negative) in the child
    kEnded,      // the VM ended the child while it was created; `ending` says how
    kNoRuntime,  // the child could not open the runtime library
    kNotTried,   // no verdict: `ending` says why (no helper, no child, no end in time)
  };
  Outcome outcome = Outcome::kNotTried;
  int code = 0;
  std::string ending;
  std::string said;  // what the child's VM printed, its last 64 KiB
};

// Tries to create a VM from `runtime_library` with `options` (complete
// option texts, in order) in a child, and waits for the child's end at most
// `timeout_ms`; a child that has not ended by then is killed.
// REQUIRES: only TbInitJava calls it.
TbVmTrial TbTryVmStart(const std::string& runtime_library, const std::vector<std::string>& options,
                       int timeout_ms);

// The options as the child gets them: a debugger agent (-agentlib:jdwp,
// -Xrunjdwp) is told not to wait for a debugger (suspend=n), since the
// trial would wait for it until its time is up.
std::vector<std::string> TbTrialOptions(const std::vector<std::string>& options);

// The helper's path; "" when the library cannot tell where it lies itself.
std::string TbVmTrialHelper();

// How many trials this process has made.
int TbVmTrialsMade();

#endif  // TBJAVA_BRIDGE_VM_VM_TRIAL_H_
