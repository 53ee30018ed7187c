/*
 * Answers SIGQUIT on a dedicated thread that takes the signal with sigwait, so the dump runs as
 * ordinary code and not inside a signal handler. The same signal also ends that thread, once
 * stopping_ is set.
 */
#include "host/quit_dumps.h"

#include <pthread.h>
#include <signal.h>

#include <string>

namespace tbhost {

namespace {

sigset_t QuitSignal() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  return quit;
}

}  // namespace

void BlockQuitSignal() {
  const sigset_t quit = QuitSignal();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

QuitDumps::QuitDumps(const TbJavaLibrary* library, Output* err)
    : library_(library), err_(err), thread_([this] { Serve(); }) {}

QuitDumps::~QuitDumps() {
  // Set before the signal goes out, so that the woken thread reads true and leaves; the other
  // order could make it dump once more and wait again.
  stopping_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), SIGQUIT);
  thread_.join();
}

void QuitDumps::Serve() {
  const sigset_t quit = QuitSignal();
  for (;;) {
    int signal = 0;
    if (sigwait(&quit, &signal) != 0) continue;
    if (stopping_.load(std::memory_order_acquire)) break;
    if (library_->dump_threads == nullptr) {
      err_->Write("tbhost: no thread dump: the library has no TbDumpThreads\n");
      continue;
    }
    if (library_->dump_threads() != 1) {
      const char* reason = library_->get_last_error();
      err_->Write("tbhost: no thread dump: " + std::string(reason != nullptr ? reason : "") + "\n");
    }
  }
}

}  // namespace tbhost
