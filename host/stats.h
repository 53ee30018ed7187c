// The calls' figures as tbhost shows them: the table it prints after a run
// (--stats) and the JSON text of `tbhost serve`'s GET /stats.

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

// The snapshot as one JSON object, each entry (every service name and class
// run directly that the library knows, then the totals) on a line of its own:
//   {"window_ns":N,"delta":false,"accounting":false,"services":[
//   {"name":"Page","class":"examples.Page","kind":"service","loaded":1,
//    "calls":N,"begun":{"init":N,"command":N,"exit":N,"render":N,"run":N},
//    "succeeded":N,"failed":N,"failures":{"returned_false":N,"threw":N,
//    "not_found":N,"method_missing":N,"other":N},"in_flight":N,
//    "total_ns":N,"max_ns":N,"p50_ns":N,"p90_ns":N,"p99_ns":N,"p999_ns":N},
//   ...],
//   "total":{...}}
// "kind" is "service" or "run" (a class run directly); with accounting each
// entry also has "measured", "cpu_ns", "allocated_bytes", "tasks",
// "task_cpu_ns" and "task_allocated_bytes".
std::string StatsJson(const TbStatsSnapshot& snapshot);

}  // namespace tbhost

#endif  // TBJAVA_HOST_STATS_H_
