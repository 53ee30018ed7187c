// TbTask: the abstract base of a piece of work that runs either in the
// caller's thread or in a thread of its own.
//
// A concrete task derives from TbTask and supplies Execute(). TbTask brackets
// the body with OnInit() and OnCleanup(), turns an exception that escapes the
// body into OnException(), can delete the task when the work is done, and can
// end the task's thread from outside with Kill().
//
// Ending a thread from outside: Kill() asks for deferred POSIX cancellation
// of the thread, and nothing else. A body ends at its next cancellation point
// (sleep, read, poll, select, a condition wait, pthread_testcancel, ...); a
// body blocked in one, such as a sleep or a read, ends at once. Its stack is
// unwound with glibc's forced unwind (abi::__forced_unwind), so its
// destructors run; a body that catches with catch (...) must rethrow. A body
// is never cut off between two cancellation points, so it is never stopped
// inside the allocator, stdio, the dynamic loader or a Java VM with one of
// their locks held.
//
// A body that computes for a long time without reaching a cancellation point
// either calls pthread_testcancel() now and then or switches itself to
// asynchronous cancellation for the computing region only:
//
//   int previous;
//   pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
//   ... pure computation ...
//   pthread_setcanceltype(previous, nullptr);
//
// Such a region may end at any instruction, so it must allocate nothing,
// take no lock, and call nothing that is not async-cancel-safe (no malloc,
// no stdio, no JNI, no C++ library call that may allocate). Keep it in a
// function of its own that holds no object with a destructor: the unwinder
// can pass a frame stopped between two calls only when that frame needs no
// clean-up (ThreadSanitizer gives every function it instruments one, so such
// a function is built without it: __attribute__((no_sanitize("thread")))).
//
// A body that never reaches a cancellation point (a busy loop without
// pthread_testcancel, a wait on a mutex, a call that is no cancellation
// point) is not stopped by Kill(): it goes on until it returns or reaches
// one, and the destructor waits for it. A body protects a region from
// cancellation with pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, ...); the
// request then takes effect at the next cancellation point after the region.
//
// No signal handler is installed and no signal is sent by this class (glibc's
// own cancellation signal aside, which it sends only to a thread that asked
// for asynchronous cancellation or is blocked in a cancellation point).
// SIGSEGV and the other signals that a Java VM in the same process owns are
// never touched.
//
// Destroying a task whose thread may be starting or running. C++ destroys
// the derived part first, so from the moment the most derived destructor
// begins, the thread must not reach the derived class's hooks, body or
// members: a thread that called OnInit() or Execute() then would run a
// destroyed object or, once the base destructor has begun, a pure virtual
// function. TbTask cannot see that moment itself; the derived destructor
// tells it by calling StopThread() before anything else:
//
//   MyTask::~MyTask() {
//     StopThread();
//     ... members may go now ...
//   }
//
// StopThread() and the starting thread agree under the state lock whether
// the hooks run at all: a thread that has not begun them never will (it runs
// only the base part of OnCleanup()), and a thread that has is killed as by
// Kill() and waited for, without limit, until it has finished OnCleanup().
// A body that reaches no cancellation point is waited for until it returns.
// ~TbTask() calls StopThread() again, which covers a thread that runs only
// TbTask's own code; it cannot protect the derived part of a class whose
// destructor skipped the call.

#ifndef TBJAVA_FOUNDATION_TASK_H_
#define TBJAVA_FOUNDATION_TASK_H_

#include <pthread.h>

#include <string>

#include "foundation/object.h"

// Thread-safe: Run, IsThreadRunning and Kill may be called from any thread.
// The lock inherited from TbObject is left free for the derived class.
class TbTask : public TbObject {
 public:
  TbTask();

  // Calls StopThread(), so that no thread touches the task once the
  // destructor has returned.
  // REQUIRES: the destructor of every class derived from TbTask calls
  // StopThread() first (see above).
  // REQUIRES: not called from the task's own Execute() (deleting the task in
  // OnCleanup() through Run's delete-when-finished flag is fine), and no Run
  // once destruction has begun.
  virtual ~TbTask();

  // The task body. Its result is stored in result_ each time it returns.
  virtual int Execute() = 0;

  // Called with the what() text of a standard exception that escaped
  // OnInit() or Execute(), or with an empty text for any other exception or
  // for an unexpected end of the task thread. Does nothing here.
  virtual void OnException(std::string text);

  // Runs before the body; the body runs only if it returns true. Records the
  // calling thread as the task's thread and returns true.
  // REQUIRES: an override calls this version, or Kill() finds no thread.
  virtual bool OnInit();

  // Called once after every run. Marks the task idle and, if the last Run
  // asked for it, deletes the task; nothing may touch the task afterwards.
  // Once the task is idle, a destructor running in another thread may go on.
  // REQUIRES: an override calls this version last, and touches the task no
  // more once it has.
  virtual void OnCleanup();

  // Runs the task in the calling thread (run_inline) or in a new thread, and
  // deletes it when the run is over if delete_when_finished is set.
  // Returns true when the body was run inline or a thread is running for the
  // task, false when nothing was started. On a task whose thread is running,
  // starts nothing and returns !run_inline (the delete flag is still stored).
  virtual bool Run(bool run_inline, bool delete_when_finished);

  // True from just before a task thread is created until its OnCleanup().
  // Never set by an inline run.
  bool IsThreadRunning();

  // Asks the task's thread, if one has passed OnInit(), to end at its next
  // cancellation point (see above): that end is not reported to
  // OnException(), and OnCleanup() runs once. Waits up to 0.2 seconds for the
  // thread to finish its clean-up and returns as soon as it has, or when the
  // time is up whether or not it has (a body that reaches no cancellation
  // point goes on). Does nothing for an idle task, an inline run, or a thread
  // that has not reached OnInit() yet. A thread past its body (in
  // OnCleanup()) is not cut short.
  // Called from the task's own body, it ends the thread there, unless the
  // body has cancellation disabled.
  void Kill();

  // Entry point of a task thread; `task` is the TbTask.
  static void* ThreadMain(void* task);
  // Clean-up routine of a task thread, run when the thread ends while its
  // body runs: reports an end that Kill() did not ask for to OnException()
  // with an empty text, then calls OnCleanup().
  static void CleanUpUnixThread(void* task);
  // Signal handler that ends the thread it runs on (its clean-up routine
  // runs). Kept for hosts that install it themselves; the library neither
  // installs nor needs it, and Kill() does not send any signal. Ending a
  // thread from a signal handler has the hazard that Kill() avoids: a thread
  // stopped inside malloc, stdio or the loader leaves their locks held. It
  // must not be installed for a signal that a Java VM in the process uses,
  // such as SIGSEGV.
  static void CatchSignalThread(int signal);

  // Set, under ProtectUnixSignalFunc, by the first task thread that starts;
  // never cleared.
  static bool SignalManagementInitialized;

 protected:
  // Makes sure that no thread runs the task's hooks or body any more, for a
  // destructor (see above): clears the delete-when-finished flag; a task
  // thread that has not begun its hooks skips them all and runs only
  // TbTask::OnCleanup(); one that has is killed as by Kill() as soon as it
  // has passed OnInit(), and waited for, without limit, until it has
  // finished OnCleanup(). Returns at once for an idle task or an inline run,
  // and when called from the task's own thread (which cannot wait for
  // itself). Every later call returns at once.
  // REQUIRES: called from a destructor of the task, the most derived one
  // first, before any member of a derived class is gone.
  void StopThread();

  // Guards SignalManagementInitialized. Every task thread takes it once
  // before its first hook. The library never holds it together with a state
  // lock.
  static TbMutex ProtectUnixSignalFunc;

  // Guards every field below except result_. Never held while a hook or the
  // body runs.
  TbMutex state_lock_;
  bool run_inline_;            // first argument of the last Run
  bool delete_when_finished_;  // second argument of the last Run
  bool thread_running_;        // from Run's decision to start a thread to OnCleanup
  pthread_t thread_id_;        // thread running the body: set by OnInit, 0 when idle
  bool killed_;                // an end of the thread was asked for
  bool stopping_;              // set by StopThread, never cleared: no hook may begin
  int result_;                 // result of the last Execute that returned

 private:
  // OnInit() and, if it agrees, Execute(), with escaping exceptions turned
  // into OnException() calls. A thread's forced unwind passes through.
  void RunBody();
  // True once the run on `target` has finished its clean-up.
  bool RunEnded(pthread_t target);
  // Waits until RunEnded(target) or `micros` microseconds have passed;
  // returns RunEnded(target).
  bool WaitForRunEnd(pthread_t target, long micros);
};

#endif  // TBJAVA_FOUNDATION_TASK_H_
