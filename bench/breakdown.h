// The pieces of the library's paths, one Google Benchmark each, run on the
// VM's own (attached) thread with --tbbench_breakdown: what one JNI call,
// one context-loader switch, one text conversion or one piece of the
// library's bookkeeping costs, to account for the ratios of the table.

#ifndef TBJAVA_BENCH_BREAKDOWN_H_
#define TBJAVA_BENCH_BREAKDOWN_H_

#include <jni.h>

#include <functional>

#include "tbjava/tbjava.h"

namespace tbbench {

struct BreakdownTargets {
  jobject service = nullptr;  // the trivial service's instance
  jmethodID command = nullptr;
  jobject loader = nullptr;   // its class loader
  const char* service_name = nullptr;
  TbServiceCommand* host = nullptr;  // a command for that service
  // One render of 1 KiB on this thread through TbsRender, and raw.
  std::function<bool()> render_library;
  std::function<bool()> render_raw;
};

// REQUIRES: the VM runs; `targets` stays valid while the benchmarks run.
void RegisterBreakdown(const BreakdownTargets* targets);

}  // namespace tbbench

#endif  // TBJAVA_BENCH_BREAKDOWN_H_
