// The start-up cases: the time from starting a process to its first command
// done, for a host of the library (startup_host: dlopen, TbInitJava, the
// service's init, one command) beside plain `java -cp ... StartupMain`
// doing the same work in main(), in alternating rounds.

#ifndef TBJAVA_BENCH_STARTUP_H_
#define TBJAVA_BENCH_STARTUP_H_

#include <string>

#include "bench/bench_measure.h"

namespace tbbench {

struct StartupCase {
  // The library's VM maps a class data archive that a run before the
  // rounds wrote (-XX:ArchiveClassesAtExit, then -XX:SharedArchiveFile);
  // plain java runs without one in both cases.
  bool library_archive = false;
  int rounds = 11;
};

// Runs a warm-up of each side, then `rounds` rounds of both, the side that
// goes first alternating, and fills `row`: each side's median time to the
// first command, with the spread and the whole processes' times in the
// notes. False with *error set when a run failed.
bool MeasureStartup(const StartupCase& c, Row* row, std::string* error);

}  // namespace tbbench

#endif  // TBJAVA_BENCH_STARTUP_H_
