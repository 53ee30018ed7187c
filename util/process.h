// Child processes: a shell command line run and waited for with a time limit.

#ifndef TBJAVA_UTIL_PROCESS_H_
#define TBJAVA_UTIL_PROCESS_H_

// Runs `command` through "/bin/sh -c" in a child process with the caller's
// environment and waits for it, polling every 10 milliseconds and more with
// a slowly growing back-off. `time_limit` is in whole seconds: -1 waits
// without limit, 0 does not wait beyond the first check (a command still
// running then is left running and not reaped).
//
// The command is cleaned first, outside quotes and escapes only, as /bin/sh
// reads them ('...', "...", `...`, ${...}, and outside single quotes a
// backslash with the byte after it): tabs count as spaces, runs of blanks
// become one space, and blanks and line ends at either end go. Quoted and
// escaped text reaches the shell as written, and so does everything from
// the first "$(" on. A command is refused, never cut or joined, when once
// cleaned it is longer than 511 bytes, or when a line end outside quotes
// and escapes separates two of its parts.
//
// The child is started with posix_spawn (no copy of the caller's page
// tables), with no signal blocked and every signal at its default action,
// whatever the calling thread blocks (a task thread blocks SIGINT and
// SIGTERM) or the process ignores; only the two signals below SIGRTMIN that
// glibc keeps for itself stay ignored, as its posix_spawn leaves them.
// The shell leads a process group of its own, which every process of the
// command joins (a pipeline, a background job, a command after "cd &&"), so
// that all of them can be ended together. In consequence the command is not
// part of the host's job on a terminal: the terminal's signals (SIGINT of
// Ctrl-C, SIGQUIT of Ctrl-\, SIGTSTP of Ctrl-Z, SIGHUP of a hang-up) reach
// the host but not the command, and a command that reads from the host's
// terminal is stopped (SIGTTIN), as a background job is, until its process
// group is ended; give it its input another way (a file, "< /dev/null"). A
// process that leaves the group (setsid, a shell's "set -m" jobs) is not
// reached.
//
// Returns
//    0  the command exited; *status holds its exit status (255 when
//       /bin/sh could not be executed); or, with a limit of 0, it was still
//       running;
//   -1  null or empty command, a command refused as above (no process is
//       started), no process could be created (EAGAIN, ENOMEM), the command
//       was ended by a signal, the shell exited with 127 (command not found
//       or not run), or the child could not be waited for (for instance
//       because the process ignores SIGCHLD, so that children are reaped
//       automatically);
//   -2  the limit passed: the child's process group was sent SIGTERM and,
//       when it still had members a second later, SIGKILL; the child was
//       waited for (the other members are not the caller's to wait for).
// *status is 0 unless the result is 0 from an exited command.
//
// The pauses are cancellation points, and the only ones: a thread cancelled
// while it waits here (a task ended by TbTask::Kill) first ends the child's
// process group as when the limit passes (SIGTERM, SIGKILL a second later if
// it still has members) and reaps the child, then goes on unwinding. A
// command that has exited is not followed up: what it left running in the
// background goes on. A child left running by a limit of 0 is not touched.
// REQUIRES: status is not null.
// Thread-safe: each call waits only for its own child.
int ExecPrgm(const char* command, int* status, int time_limit);

// Placeholder of the foundation interface: no memory accounting is done.
// Always 0.
int GetAllocatedMemory();

#endif  // TBJAVA_UTIL_PROCESS_H_
