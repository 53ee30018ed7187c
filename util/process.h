// Child processes: a shell command line run and waited for with a time limit.

#ifndef TBJAVA_UTIL_PROCESS_H_
#define TBJAVA_UTIL_PROCESS_H_

// Runs `command` through "/bin/sh -c" in a child process with the caller's
// environment and waits for it, polling every 10 milliseconds and more with
// a slowly growing back-off. The child is started with posix_spawn (no copy
// of the caller's page tables), with no signal blocked and every signal at
// its default action, whatever the calling thread blocks (a task thread
// blocks SIGINT and SIGTERM) or the process ignores; only the two signals
// below SIGRTMIN that glibc keeps for itself stay ignored, as its
// posix_spawn leaves them. The command is cleaned first (tabs to spaces,
// line ends removed, runs of spaces squeezed, ends trimmed) and cut at 511
// bytes. `time_limit` is in whole seconds: -1 waits without limit, 0 does
// not wait beyond the first check (a command still running then is left
// running and not reaped).
// Returns
//    0  the command exited; *status holds its exit status (255 when
//       /bin/sh could not be executed); or, with a limit of 0, it was still
//       running;
//   -1  null or empty command, no process could be created (EAGAIN,
//       ENOMEM), the command was ended by a signal, the shell exited with
//       127 (command not found or not run), or the child could not be
//       waited for (for instance because the process ignores SIGCHLD, so
//       that children are reaped automatically);
//   -2  the limit passed: the child was sent SIGTERM and, when it had not
//       ended a second later, SIGKILL, and was waited for.
// *status is 0 unless the result is 0 from an exited command.
// The pauses are cancellation points, and the only ones: a thread cancelled
// while it waits here (a task ended by TbTask::Kill) first ends the child as
// when the limit passes (SIGTERM, SIGKILL a second later if it is still
// there) and reaps it, then goes on unwinding. A child left running by a
// limit of 0 is not touched.
// REQUIRES: status is not null.
// Thread-safe: each call waits only for its own child.
int ExecPrgm(const char* command, int* status, int time_limit);

// Placeholder of the foundation interface: no memory accounting is done.
// Always 0.
int GetAllocatedMemory();

#endif  // TBJAVA_UTIL_PROCESS_H_
