// The exit status of a run whose Java VM aborts the process while tbhost
// stops it, because it cannot write a class data archive.
//
// HotSpot writes the archive of -XX:ArchiveClassesAtExit inside
// DestroyJavaVM, and when it cannot (a directory that holds files stands on
// the class path before an entry that classes came from, or the file cannot
// be made) it aborts the process there: its abort hook runs, then _exit(1).
// That ends TbFreeJava after every step of the run is done, with a status
// that belies them. While tbhost stops a VM that writes an archive, the
// library's report of that abort (which its abort hook sends through the
// message handler) ends the process with the run's own status instead.

#ifndef TBJAVA_HOST_STOP_EXIT_H_
#define TBJAVA_HOST_STOP_EXIT_H_

#include <string>

namespace tbhost {

// From now until DisarmStopExit, the VM's abort ends the process with
// `status`: a line that says so and `last_words` go to standard error
// first, and the file `remove` (unless "") is removed.
// REQUIRES: the library's messages go to SendLibraryMessagesTo's handler;
// called on one thread.
void ArmStopExit(int status, const std::string& last_words, const std::string& remove);

// An abort of the VM ends the process as HotSpot ends it again.
void DisarmStopExit();

}  // namespace tbhost

#endif  // TBJAVA_HOST_STOP_EXIT_H_
