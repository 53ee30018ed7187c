// What tbhost does on SIGQUIT: the Java VM runs with -Xrs, so it prints no
// thread dump itself; tbhost asks the library for one (TbDumpThreads) and
// goes on.

#ifndef TBJAVA_HOST_QUIT_DUMPS_H_
#define TBJAVA_HOST_QUIT_DUMPS_H_

#include <atomic>
#include <thread>

#include "host/library.h"
#include "host/output.h"

namespace tbhost {

// Blocks SIGQUIT in the calling thread, and so in every thread started from
// it afterwards (the VM's too), so that only a QuitDumps thread takes it.
// REQUIRES: called first in main, before any other thread starts.
void BlockQuitSignal();

// While it lives, a thread of its own waits for SIGQUIT and has the library
// write a thread dump of the VM (through its message channel) each time;
// a dump that fails is reported on `err`.
// REQUIRES: BlockQuitSignal was called; `library` has a running VM, and it
// and `err` outlive this object.
class QuitDumps {
 public:
  QuitDumps(const TbJavaLibrary* library, Output* err);
  // Ends the thread.
  ~QuitDumps();
  QuitDumps(const QuitDumps&) = delete;
  QuitDumps& operator=(const QuitDumps&) = delete;

 private:
  void Serve();

  const TbJavaLibrary* const library_;
  Output* const err_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tbhost

#endif  // TBJAVA_HOST_QUIT_DUMPS_H_
