#include "host/stop_exit.h"

#include <unistd.h>

#include "host/output.h"

namespace tbhost {

namespace {

// Written by ArmStopExit before it hands EndWithStopStatus to the handler,
// read only there.
int stop_status = 0;
std::string stop_words;
std::string stop_remove;

// Runs in the VM's abort, perhaps in a signal handler: only write(2),
// unlink(2) and _exit(2), on texts made before.
void EndWithStopStatus() {
  WriteAll(2, stop_words.data(), stop_words.size());
  if (!stop_remove.empty()) unlink(stop_remove.c_str());
  _exit(stop_status);
}

}  // namespace

void ArmStopExit(int status, const std::string& last_words, const std::string& remove) {
  stop_status = status;
  stop_words = "tbhost: the Java VM aborted the process while it was being stopped, after the "
               "run; the run's exit status " + std::to_string(status) + " stands\n" + last_words;
  stop_remove = remove;
  OnVmAbortMessage(&EndWithStopStatus);
}

void DisarmStopExit() { OnVmAbortMessage(nullptr); }

}  // namespace tbhost
