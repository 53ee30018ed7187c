// The table of the calls' figures that tbhost prints after a run (--stats).

#ifndef TBJAVA_HOST_STATS_H_
#define TBJAVA_HOST_STATS_H_

#include <cstdint>
#include <string>

#include "tbjava/tbjava.h"

namespace tbhost {

// A duration for the table: "850 ns", "12.3 us", "4.56 ms", "1.20 s".
std::string DurationText(uint64_t ns);

// One row per service and per class run directly that had calls, and one for
// all of them when there are several: calls, succeeded, failed, p50, p99 and
// max of their wall time, with accounting the CPU milliseconds and the
// megabytes allocated by the calls and their tasks; then for each row with
// failures a line that names their causes.
std::string StatsTable(const TbStatsSnapshot& snapshot);

}  // namespace tbhost

#endif  // TBJAVA_HOST_STATS_H_
