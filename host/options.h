// The command line of tbhost: its modes, its options and their checks.

#ifndef TBJAVA_HOST_OPTIONS_H_
#define TBJAVA_HOST_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_objects.h"

namespace tbhost {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;

// The VM options that the library takes from its option text at most.
constexpr size_t kMaxVmOptions = 100;
// The default and the largest limit of a render's input (an int holds its
// size).
constexpr int64_t kDefaultMaxInput = int64_t{1} << 30;
constexpr int64_t kLargestMaxInput = 0x7fffffff;

enum Mode {
  kNoMode = 0,
  kCommandMode = 1,
  kRenderMode = 2,
  kRunMode = 4,
  kVersionMode = 8,
  kCheckMode = 16,
  kServeMode = 32,
};

// What `tbhost serve` takes beyond the options of every mode.
struct ServeSettings {
  int port = 8080;                         // 0: a free port, printed at start
  std::string bind = "127.0.0.1";          // the address to listen on
  int64_t max_body = int64_t{16} << 20;    // larger request bodies get 413
  int64_t max_header = int64_t{16} << 10;  // larger request heads get 431
  int max_connections = 256;               // connections beyond it get 503
  int drain_ms = 30000;  // how long a redeploy or a stop waits for requests in flight
  bool watch = true;     // redeploy when a service's files change
  bool quiet = false;    // no access log
};

struct Options {
  Mode mode = kNoMode;
  std::string target;  // SERVICE_PATH or METHOD_SPEC
  Parameters parameters;
  std::string name;
  CommandIdentity identity{"SERVICE", "RUN", 0};
  int repeat = 1;
  int threads = 1;  // `serve`: 0 until given, then the number of processors
  int reloads = 0;
  // A reload run's wait before the figures of its first and last rounds, so
  // that what a service left to end (and the library's later reports) has
  // ended first; -1 for SettleMilliseconds' default.
  int settle_ms = -1;
  bool no_gc = false;  // no collection between a reload run's rounds
  bool has_input = false;
  std::string input_path;
  int64_t max_input = kDefaultMaxInput;
  std::string output_path = "-";
  std::string texts[4];
  std::string install_dir, library, java_home, jvm;
  std::string initial_heap, max_heap;  // complete options ("-Xms64m"), or ""
  std::vector<std::string> vm_options;
  std::string vm_option_text;
  std::string cds_file;  // --cds: the class data archive, made or mapped
  bool keep_attached = false;
  bool accounting = false;  // -Dtbjava.accounting=true
  std::string jfr_file;     // a flight recording of the run goes there; "" for none
  // The table of the calls' figures after the run: asked for, refused, or
  // printed when more than one command ran (StatsWanted).
  enum class Stats { kDefault, kOn, kOff } stats = Stats::kDefault;
  bool trace_exceptions = false;
  bool verbose = false;
  // Only the summary of the steps and the first failure (command runs).
  bool quiet = false;
  bool help = false;
  ServeSettings serve;
};

// A failure to report on standard error before exiting with `status`.
struct Failure {
  int status = kExitOk;
  std::string message;
  bool failed() const { return status != kExitOk; }
};

// A usage error: `message` with a pointer to the help.
Failure Usage(const std::string& message);

// Reads the command line into *options; options->help is set for -h/--help
// anywhere. Checks each option, then the VM options as a whole: no heap
// setting among them (--initial-heap and --max-heap give those), no class
// data archive beside --cds, and no more than kMaxVmOptions in all (--cds
// counts as one). An unknown option that the java launcher knows
// (-Dname=value, -cp, -Xmx...) is refused with the option that does it.
Failure ParseArguments(int argc, char** argv, Options* options);

// A size: digits with an optional unit k, m, g or t (either case, powers of
// 1024). False when it does not parse or is above `max`.
bool ParseSize(const std::string& text, int64_t max, int64_t* bytes);

// The tokens of an option text as the library splits it: separated by
// spaces, a token that begins with a double quote runs to the next double
// quote that no backslash precedes (or to the end).
std::vector<std::string> SplitOptionText(const std::string& text);

// The option text for TbInitJava: --vm-option tokens (quoted when they hold
// a space), the --vm-options text, and the options of --keep-attached,
// --accounting and --jfr.
std::string VmOptionText(const Options& options);

// The VM options as the library receives them, one token each: the heap
// arguments, then the tokens of VmOptionText.
std::vector<std::string> VmOptionList(const Options& options);

// Whether the run ends with the table of the calls' figures: --stats, or
// without --no-stats a command run that repeats its command (--repeat N,
// over --threads T or not).
bool StatsWanted(const Options& options);

// The wait of a reload run: --settle, else 2 s more than the grace period
// after which the library looks again at what a destroyed service left
// behind (-Dtbjava.leftoverGraceMillis among the VM options, 2 s without
// it), in which its leak check's collections run.
int SettleMilliseconds(const Options& options);

}  // namespace tbhost

#endif  // TBJAVA_HOST_OPTIONS_H_
