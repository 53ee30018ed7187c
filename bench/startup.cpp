/*
 * Times how long a process takes to print "done", for the library's host and for plain java, and
 * reports the medians in a Row. MeasureStartup builds both command lines once, optionally has a
 * first run write a class archive, then passes the command lines to Run round by round. Run spawns
 * the process, reads its output through a pipe and waits for its end. The runs share one error
 * file and one archive path in the startup directory, so they must go one after another.
 */
#include "bench/startup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace tbbench {

namespace {

// The times of one run, in milliseconds from just before the process was
// started.
struct RunTimes {
  double first_command = 0;  // "done" read from its standard output
  double whole = 0;          // the process has ended
};

// The paths below are made by plain concatenation, so TB_STARTUP_DIR has to end in a slash. This
// constant must stay above the two built from it, as they are initialized in order.
const std::string kStartupDir = TB_STARTUP_DIR;
const std::string kArchive = kStartupDir + "library.jsa";
const std::string kErrors = kStartupDir + "stderr.txt";

// The benchmark's environment without CLASSPATH, which the benchmark sets
// for its own VM: neither side gets more on its class path than it names.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "CLASSPATH=", 10) != 0) env.push_back(*entry);
  }
  return env;
}

double Ms(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Starts `args` and waits for its end; its standard error goes to kErrors.
bool Run(const std::vector<std::string>& args, RunTimes* times, std::string* error) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which must stay unchanged until the spawn returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Built at the first call and kept, so later changes to this process's environment do not reach
  // the children.
  static std::vector<std::string> env_texts = ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(&text[0]);
  envp.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
  // descriptor 1 stays open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, kErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // Taken before the spawn, so that creating the process counts in both times.
  const Clock::time_point start = Clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, the read loop below would never see end of file.
  close(out[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    close(out[0]);
    *error = args[0] + ": " + strerror(spawned);
    return false;
  }
  std::string output;
  bool done = false;
  char buffer[256];
  for (;;) {
    const ssize_t got = read(out[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
    // Searches all the output so far, since "done\n" may arrive split over two reads. Reading goes
    // on afterwards until the child closes its output.
    if (!done && output.find("done\n") != std::string::npos) {
      times->first_command = Ms(Clock::now() - start);
      done = true;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  times->whole = Ms(Clock::now() - start);
  // Exit status 0 is not enough: without "done", first_command was never set.
  if (done && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  FILE* file = fopen(kErrors.c_str(), "r");
  std::string errors;
  if (file != nullptr) {
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file)) > 0;) errors.append(buffer, got);
    fclose(file);
  }
  *error = args[0] + " failed (status " + std::to_string(status) + "): " + output + errors;
  return false;
}

std::vector<std::string> LibraryArgs(const std::string& options) {
  std::vector<std::string> args = {TB_STARTUP_HOST, TB_LIBRARY_FILE, TB_BUILD_DIR,
                                   TB_JAVA_HOME, TB_JVM_LIBRARY,
                                   kStartupDir + "startup/StartupService"};
  // Left out when empty, so that the host gets six arguments and passes a null option text.
  if (!options.empty()) args.push_back(options);
  return args;
}

std::vector<std::string> JavaArgs() {
  return {std::string(TB_JAVA_HOME) + "/bin/java", "-cp", kStartupDir + "startup.jar", "StartupMain",
          "Ada"};
}

// Needs at least one value. Sorts its own copy: 3, 1, 10, 2 gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "min-max" of `values`, with `digits` decimals and `unit`.
std::string Range(const std::vector<double>& values, int digits, const char* unit) {
  char text[64];
  // `values` must not be empty. 98.04 and 101.26 with one decimal and " ms" give "98.0-101.3 ms".
  snprintf(text, sizeof(text), "%.*f-%.*f%s", digits,
           *std::min_element(values.begin(), values.end()), digits,
           *std::max_element(values.begin(), values.end()), unit);
  return text;
}

}  // namespace

bool MeasureStartup(const StartupCase& c, Row* row, std::string* error) {
  std::string options;
  if (c.library_archive) {
    // The run that writes the archive, at its end.
    unlink(kArchive.c_str());
    RunTimes ignored;
    if (!Run(LibraryArgs("-XX:ArchiveClassesAtExit=" + kArchive), &ignored, error)) return false;
    // A successful run does not prove that the archive was written, and the measured runs depend
    // on it.
    if (access(kArchive.c_str(), R_OK) != 0) {
      *error = "the run with -XX:ArchiveClassesAtExit wrote no archive " + kArchive;
      return false;
    }
    options = "-XX:SharedArchiveFile=" + kArchive;
  }
  const std::vector<std::string> library = LibraryArgs(options);
  const std::vector<std::string> java = JavaArgs();
  RunTimes warm;
  // Both warm-up runs must succeed; their times are dropped.
  if (!Run(library, &warm, error) || !Run(java, &warm, error)) return false;
  std::vector<double> library_first, java_first, library_whole, java_whole, ratios;
  for (int round = 0; round < c.rounds; ++round) {
    RunTimes lib, raw;
    // Even rounds start with the library, so of 11 rounds it goes first in 6.
    const bool library_first_in_round = round % 2 == 0;
    if (library_first_in_round && !Run(library, &lib, error)) return false;
    if (!Run(java, &raw, error)) return false;
    if (!library_first_in_round && !Run(library, &lib, error)) return false;
    library_first.push_back(lib.first_command);
    java_first.push_back(raw.first_command);
    library_whole.push_back(lib.whole);
    java_whole.push_back(raw.whole);
    // Compares two runs of the same round; below 1 the library was faster. The median of these can
    // differ from the ratio of the two medians.
    ratios.push_back(lib.first_command / raw.first_command);
  }
  // Reached only when every run succeeded, so a failure leaves `row` untouched.
  row->threads = 1;
  // Milliseconds to nanoseconds: 250 ms becomes 2.5e8.
  row->library.ns_per_unit = Median(library_first) * 1e6;
  row->raw.ns_per_unit = Median(java_first) * 1e6;
  row->library.units = row->raw.units = c.rounds;
  char notes[256];
  snprintf(notes, sizeof(notes),
           "median of %d rounds; library %s, java %s; per-round ratio %s (median %.2fx); whole "
           "process: library %.1f ms, java %.1f ms",
           c.rounds, Range(library_first, 1, " ms").c_str(), Range(java_first, 1, " ms").c_str(),
           Range(ratios, 2, "x").c_str(), Median(ratios), Median(library_whole),
           Median(java_whole));
  row->notes = notes;
  return true;
}

}  // namespace tbbench
