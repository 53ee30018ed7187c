// tbhost's class data archive (--cds FILE): HotSpot's dynamic archive of
// the classes that a run loads beyond the JDK's base archive (the JDK's
// own, the library's, and the service's through its class loader), written
// when the first run destroys its VM and mapped by the later runs, which
// then start faster.
//
// FILE is made again when it is not whole, when something it was made from
// changed since, or when it is missing; the VM writes it under a name of its
// own first, which becomes FILE only once the VM has written all of it, so
// that no run ever maps a half-written archive.

#ifndef TBJAVA_HOST_CLASS_ARCHIVE_H_
#define TBJAVA_HOST_CLASS_ARCHIVE_H_

#include <string>
#include <vector>

namespace tbhost {

// The magic number of a dynamic archive, in its first four bytes.
constexpr unsigned kDynamicArchiveMagic = 0xf00baba8;

// What a run does with its archive.
struct ClassArchivePlan {
  std::string file;       // FILE; "" without --cds
  bool create = false;    // the VM writes it at its end (else the VM maps it)
  std::string written;    // where the VM writes it, renamed to FILE after
  std::string vm_option;  // -XX:SharedArchiveFile= or -XX:ArchiveClassesAtExit=; "" for neither
  std::string why;        // why it is made, or why it cannot be
};

// Why `file` is no archive that a VM may map: "" when it is one. A file
// that is missing, that is no dynamic archive, or that is shorter than the
// regions its header names (HotSpot 17 maps such a file and dies of SIGBUS
// when it touches the missing part) is none.
std::string ArchiveProblem(const std::string& file);

// The plan for `file`: mapped when ArchiveProblem finds nothing and none of
// `class_path` (the VM's class path) and `inputs` (the Java runtime library,
// the service's location) changed after it was made (missing ones count for
// nothing); else written again, unless no file can be made in its directory
// or the class path holds a directory that holds files, over which HotSpot
// would abort the process instead of writing it (then neither, and `why`
// says so).
ClassArchivePlan PlanClassArchive(const std::string& file,
                                  const std::vector<std::string>& class_path,
                                  const std::vector<std::string>& inputs);

// After the VM is destroyed: moves what the VM wrote into place. False with
// *error set when it wrote nothing or the move fails. REQUIRES: plan.create.
bool FinishClassArchive(const ClassArchivePlan& plan, std::string* error);

}  // namespace tbhost

#endif  // TBJAVA_HOST_CLASS_ARCHIVE_H_
