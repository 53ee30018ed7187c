#include "foundation/task.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "foundation/cancellation.h"
#include "foundation/pause.h"

bool TbTask::SignalManagementInitialized = false;
TbMutex TbTask::ProtectUnixSignalFunc;

namespace {

// Kill waits this long in all for the thread to finish its clean-up.
constexpr long kKillWaitMicros = 200000;
// Pause between two looks at a thread that is being ended; StopThread starts
// with the shortest and doubles it up to the longest.
constexpr long kPollMicros = 1000;
constexpr long kFirstPollMicros = 50;

long MicrosSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
}

// Task threads never take the process's interrupt and termination signals,
// whatever mask they inherited.
void SetTaskSignalMask() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// A forced unwind does not clear the redzones of the frames it removes, and
// the address sanitizer's own no-return handling (at the rethrow) then trips
// over them. Clears the stack below `frame`, the frame that caught the unwind.
void ClearRedzonesBelow(const void* frame) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low;
  size_t size;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low < frame) {
    __asan_unpoison_memory_region(low, static_cast<const char*>(frame) - static_cast<char*>(low));
  }
  pthread_attr_destroy(&attributes);
}
#else
void ClearRedzonesBelow(const void*) {}
#endif

}  // namespace

TbTask::TbTask()
    : run_inline_(false),
      delete_when_finished_(false),
      thread_running_(false),
      thread_id_(0),
      killed_(false),
      stopping_(false),
      result_(0) {}

TbTask::~TbTask() { StopThread(); }

void TbTask::StopThread() {
  // A destructor must not be unwound half-way (the unwind would end the
  // process at its noexcept boundary), so the pauses below are no
  // cancellation points for a caller that is itself being cancelled.
  TbCancellationDisabled not_here;
  bool cancelled = false;
  for (long pause = kFirstPollMicros;; pause = std::min(2 * pause, kPollMicros)) {
    {
      TbLock<TbMutex> guard(state_lock_);
      // So that the clean-up that follows does not delete the task again.
      delete_when_finished_ = false;
      // A thread that has not decided yet finds this before its first hook.
      stopping_ = true;
      if (!thread_running_) return;
      if (thread_id_ != 0) {
        if (pthread_equal(thread_id_, pthread_self())) return;  // it cannot wait for itself
        // A thread that decided to run its hooks is cancelled once OnInit
        // has recorded it; under the lock, like Kill.
        if (!cancelled) {
          killed_ = true;
          pthread_cancel(thread_id_);
          cancelled = true;
        }
      }
    }
    TbPause(pause);
  }
}

void TbTask::OnException(std::string) {}

bool TbTask::OnInit() {
  TbLock<TbMutex> guard(state_lock_);
  thread_id_ = pthread_self();
  return true;
}

void TbTask::OnCleanup() {
  bool delete_now;
  {
    TbLock<TbMutex> guard(state_lock_);
    thread_id_ = 0;
    thread_running_ = false;
    delete_now = delete_when_finished_;
  }
  if (delete_now) delete this;
}

bool TbTask::Run(bool run_inline, bool delete_when_finished) {
  {
    // One critical section from the check to the running flag, so that two
    // concurrent Run calls never start two threads.
    TbLock<TbMutex> guard(state_lock_);
    delete_when_finished_ = delete_when_finished;
    if (thread_running_) return !run_inline;
    run_inline_ = run_inline;
    if (!run_inline) {
      thread_running_ = true;
      killed_ = false;  // a Kill that came too late for the last run
      // stopping_ stays: a task whose destruction has begun starts no hook.
    }
  }
  if (run_inline) {
    RunBody();
    OnCleanup();  // may delete this
    return true;
  }
  pthread_attr_t attributes;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_t thread;
    started = pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM) == 0 &&
              pthread_create(&thread, &attributes, ThreadMain, this) == 0;
    pthread_attr_destroy(&attributes);
  }
  // Once started, the thread may already have deleted the task.
  if (!started) {
    TbLock<TbMutex> guard(state_lock_);
    thread_running_ = false;
  }
  return started;
}

bool TbTask::IsThreadRunning() {
  TbLock<TbMutex> guard(state_lock_);
  return thread_running_;
}

void TbTask::Kill() {
  if (!IsThreadRunning()) return;
  pthread_t target;
  bool own_thread;
  {
    TbLock<TbMutex> guard(state_lock_);
    target = thread_id_;
    if (target == 0) return;
    killed_ = true;
    own_thread = pthread_equal(target, pthread_self());
    // Cancelled under the lock: the thread cannot pass OnCleanup, and so
    // cannot end, before the request has reached it. The request is
    // deferred: the body ends at its next cancellation point.
    if (!own_thread) pthread_cancel(target);
  }
  if (own_thread) {
    // Ends here unless cancellation is disabled (as it is past the body, or
    // in a region the body protects); then the thread goes on.
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    if (previous == PTHREAD_CANCEL_ENABLE) pthread_exit(nullptr);
    return;
  }
  WaitForRunEnd(target, kKillWaitMicros);
}

void* TbTask::ThreadMain(void* argument) {
  TbTask* task = static_cast<TbTask*>(argument);
  {
    TbLock<TbMutex> guard(ProtectUnixSignalFunc);
    SignalManagementInitialized = true;
  }
  SetTaskSignalMask();
  // The one decision, under the state lock, whether the hooks run at all;
  // StopThread makes it under the same lock from the other side.
  bool stopped_before_start;
  {
    TbLock<TbMutex> guard(task->state_lock_);
    stopped_before_start = task->stopping_;
  }
  if (stopped_before_start) {
    // The task is being destroyed and its derived part may be gone: only the
    // base clean-up may run, and StopThread waits for it.
    task->TbTask::OnCleanup();
  } else {
    pthread_cleanup_push(CleanUpUnixThread, task);
    task->RunBody();
    // Past the body a Kill must not cut the clean-up short: the request
    // stays pending and is never acted on.
    int previous_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state);
    pthread_cleanup_pop(0);
    task->OnCleanup();  // may delete the task
  }
  pthread_detach(pthread_self());
  pthread_exit(nullptr);
}

void TbTask::CleanUpUnixThread(void* argument) {
  TbTask* task = static_cast<TbTask*>(argument);
  bool asked;
  {
    TbLock<TbMutex> guard(task->state_lock_);
    asked = task->killed_;
    task->killed_ = false;
  }
  if (!asked) task->OnException(std::string());
  task->OnCleanup();  // may delete the task
  // The thread does not come back to ThreadMain to detach itself.
  pthread_detach(pthread_self());
}

void TbTask::CatchSignalThread(int signal) {
  // Re-installation without a lock: signal() is async-signal-safe, a mutex is
  // not. The thread is not detached here: a task thread's clean-up routine
  // does that, and any other thread keeps the joinability it had.
  ::signal(signal, CatchSignalThread);
  pthread_exit(nullptr);
}

// The C++ runtime enters the __forced_unwind handler with a null object (the
// unwind is not a C++ exception); the handler never uses it, so the
// sanitizer's check of reference bindings against null is off here.
__attribute__((no_sanitize("null"))) void TbTask::RunBody() {
  try {
    if (OnInit()) result_ = Execute();
  } catch (abi::__forced_unwind&) {
    ClearRedzonesBelow(__builtin_frame_address(0));
    throw;  // the thread is being ended: its clean-up routine takes over
  } catch (const std::exception& exception) {
    OnException(exception.what());
  } catch (...) {
    OnException(std::string());
  }
}

bool TbTask::RunEnded(pthread_t target) {
  TbLock<TbMutex> guard(state_lock_);
  return !thread_running_ || !pthread_equal(thread_id_, target);
}

bool TbTask::WaitForRunEnd(pthread_t target, long micros) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!RunEnded(target)) {
    if (MicrosSince(start) >= micros) return false;
    TbPause(kPollMicros);
  }
  return true;
}
