// tbhost: a command-line host for libtbjava. It loads the library with
// dlopen as an application server does, starts the Java VM through it, and
// runs Java services, renders and direct method runs with host objects of
// its own that print what the Java code did, as it happens, and why a step
// failed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/class_archive.h"
#include "host/host_objects.h"
#include "host/java_probe.h"
#include "host/library.h"
#include "host/locate.h"
#include "host/method_spec.h"
#include "host/options.h"
#include "host/output.h"
#include "host/quit_dumps.h"
#include "host/stats.h"
#include "host/serve.h"
#include "host/stop_exit.h"

namespace tbhost {
namespace {

constexpr const char kServiceNameParameter[] = "TB_JAVA_SERVICE_NAME";
// The VM option by which the VM writes a class data archive at its end.
constexpr const char kWriteArchive[] = "-XX:ArchiveClassesAtExit=";
constexpr const char kServicePathParameter[] = "TB_JAVA_SERVICE_PATH";

const char kHelp[] =
    "Usage:\n"
    "  tbhost command SERVICE_PATH [options]   start a Java service, send it commands, stop it\n"
    "  tbhost render SERVICE_PATH [options]    start a service, render once through it, stop it\n"
    "  tbhost run METHOD_SPEC [options]        run one method of a Java class directly\n"
    "  tbhost check SERVICE_PATH [options]     load a service's class and check it against\n"
    "                                          the service contract, without running Init\n"
    "  tbhost serve DIR [options]              serve the services under DIR over HTTP\n"
    "  tbhost --version [location options]     the versions of tbhost, libtbjava and Java\n"
    "  tbhost --help                           this text\n"
    "\n"
    "SERVICE_PATH and METHOD_SPEC name a class as LOCATION/CLASS[:METHOD]: LOCATION is a\n"
    "directory holding CLASS.class, or a Java archive written without its .jar, and CLASS\n"
    "is the class's full name (pkg.Name, found as pkg/Name.class; from the directory that\n"
    "holds pkg/ write ./pkg.Name). `run` calls METHOD (default main), which must be\n"
    "`int METHOD()` and return 0 for success.\n"
    "\n"
    "Location options (also for --version):\n"
    "  --install-dir DIR    the library's installation directory, holding Bin/tolbry.jar\n"
    "                       (default: the parent of the directory that holds tbhost)\n"
    "  --library PATH       libtbjava.so (default: DIR/libtbjava.so or DIR/lib/libtbjava.so)\n"
    "  --java-home DIR      the Java home (default: JAVA_HOME, else the JDK of javac or\n"
    "                       java on the PATH, else /usr/lib/jvm/default-java)\n"
    "  --jvm PATH           the Java runtime library (default: HOME/lib/server/libjvm.so)\n"
    "\n"
    "Options of all commands (-p and --name not for check):\n"
    "  -p NAME=VALUE        a parameter of the host objects (repeatable)\n"
    "  --name NAME          the service name (default: the class name of the path)\n"
    "  --initial-heap SIZE  the Java heap's initial size (-Xms), SIZE digits with an\n"
    "                       optional unit k, m, g or t\n"
    "  --max-heap SIZE      the Java heap's maximum size (-Xmx)\n"
    "  --vm-option OPT      one Java VM option (repeatable); not a heap size, which the\n"
    "                       two options above give\n"
    "  --vm-options TEXT    VM options separated by spaces, \"double quotes\" group\n"
    "                       (100 VM options at most in all)\n"
    "  --cds FILE           a class data archive of the classes the run loads (the JDK's\n"
    "                       beyond its own archive, the library's, the service's):\n"
    "                       written to FILE when the VM ends if FILE is missing, not\n"
    "                       whole or older than the class path's entries, the Java\n"
    "                       runtime or the service's location; else mapped, which\n"
    "                       makes the VM start faster\n"
    "  --keep-attached      keep host threads attached to the VM between calls\n"
    "                       (-Dtbjava.keepAttached=true): Java code then sees the same\n"
    "                       Thread, with its ThreadLocals, in every call of a host thread\n"
    "  --stats              after the run, print a table of the calls per service: calls,\n"
    "                       ok, failed, p50, p99 and max of their wall time (with\n"
    "                       --accounting also CPU ms and MB allocated); printed by default\n"
    "                       after the commands of --repeat N with N above 1 (unless\n"
    "                       --quiet)\n"
    "  --no-stats           no such table\n"
    "  --accounting         measure the CPU time and the bytes allocated by the service's\n"
    "                       calls and ServiceExecutors tasks (-Dtbjava.accounting=true)\n"
    "  --jfr FILE           record the run with the Java flight recorder into FILE, with\n"
    "                       an event tbjava.ServiceCall for every call (see it with\n"
    "                       `jfr print --events tbjava.ServiceCall FILE`)\n"
    "  --trace-exceptions   show the whole Java stack trace of every exception that made\n"
    "                       a step fail (without it, its first lines)\n"
    "  --verbose            print the library, Java runtime, Java home, class path and VM\n"
    "                       options on standard error before the VM starts\n"
    "  -h, --help           this text\n"
    "  The options of the java launcher are refused with the one that does it here:\n"
    "  system properties (-Dname=value) and other VM options (-X...) go through the\n"
    "  option --vm-option, heap sizes (-Xms, -Xmx) through the heap options; a\n"
    "  service's classes come from its location and the jars beside it, not from -cp\n"
    "  or --class-path (classes for every service: the CLASSPATH variable).\n"
    "\n"
    "Options of `command`:\n"
    "  --class C            the class of the commands (default SERVICE)\n"
    "  --command X          the command name (default RUN)\n"
    "  --source S           CLIENT, BROWSER, PROCEDURE, SERVICE, SERVER or 0-4 (default CLIENT)\n"
    "  --repeat N           send the command N times in all (default 1)\n"
    "  --threads T          spread the commands over T threads (default 1); each event\n"
    "                       line then begins with [K], K the number of its command; the\n"
    "                       threads live from the first round to the end of the run\n"
    "  --reload N           then exit the service and initialise it again N times, with\n"
    "                       the same commands in each round (a round whose init fails is\n"
    "                       counted and the next one tried; a failed exit ends the run);\n"
    "                       after each round tbhost runs a garbage collection and counts\n"
    "                       the loaded classes and open file descriptors, and at the end\n"
    "                       it prints the rounds that succeeded, the service class loaders\n"
    "                       still alive after a collection, and the growth of the figures\n"
    "                       from the first round to the last\n"
    "  --settle SECONDS     how long a reload run waits before it takes the figures of\n"
    "                       the first and the last round, so that what the service left\n"
    "                       to end on its own has ended and the library's later reports\n"
    "                       are out (decimals allowed; default: the library's grace\n"
    "                       period for those reports, -Dtbjava.leftoverGraceMillis or\n"
    "                       2 s, and 2 s more for its leak check); then each of several\n"
    "                       command threads sends one more command, which the library\n"
    "                       refuses (the service has exited): a kept thread drops there\n"
    "                       what destroyed services left in its ThreadLocals\n"
    "  --no-gc              no garbage collection between the rounds, as a host that never\n"
    "                       asks for one: the figures of each round are taken without it;\n"
    "                       the count of the loaders alive after the last round still\n"
    "                       collects first\n"
    "  --quiet              print only the summary of the run (of --repeat: the commands\n"
    "                       that succeeded and failed; of --reload: the rounds, the loaders\n"
    "                       alive and the growth) and the first step that failed, whose\n"
    "                       followers are counted; no events, no steps that succeeded\n"
    "  The service starts with TB_INIT_SERVICE (class SYSTEM, source SERVER) and stops\n"
    "  with TB_EXIT_SERVICE; parameters TB_JAVA_SERVICE_NAME and TB_JAVA_SERVICE_PATH are\n"
    "  set for it.\n"
    "\n"
    "Options of `render`:\n"
    "  --in FILE|-          the input bytes (default: none; - reads standard input)\n"
    "  --max-in SIZE        refuse a larger input (default 1g; at most 2g less one byte)\n"
    "  --out FILE|-         where the output goes (default -, standard output)\n"
    "  --text1 T, --text2 T, --text3 T, --text4 T\n"
    "                       the four texts of the renderer (default empty)\n"
    "  What the service did, the content type and any error go to standard error.\n"
    "\n"
    "`check` loads the class as TB_INIT_SERVICE does, through a class loader of its own\n"
    "over its location and the jars beside it (its static initialisers and constructor\n"
    "run), and prints what it found of boolean Init(), boolean Command(), boolean Exit()\n"
    "and boolean Render(tbrend), naming for each one missing the near misses (another\n"
    "case, result or parameters, a letter off). It fails where the init would fail: the\n"
    "class does not load, Init is missing, or a method missing has near misses. Init\n"
    "does not run, and no host object is current while the class loads.\n"

    "Options of `serve` (and --threads, -p, the location, VM and exception options):\n"
    "  --port N             the TCP port (default 8080; 0 takes a free one, printed at start)\n"
    "  --bind ADDR          the IPv4 address to listen on (default 127.0.0.1, this machine\n"
    "                       only; 0.0.0.0 for every address)\n"
    "  --threads N          the server's worker threads, which call the library (default:\n"
    "                       one a processor); a request holds one while it runs\n"
    "  --max-body SIZE      a larger request body is answered 413 (default 16m)\n"
    "  --max-header SIZE    a larger request line and header is answered 431 (default 16k)\n"
    "  --max-connections N  connections beyond N are answered 503 (default 256)\n"
    "  --drain SECONDS      how long a redeploy, and a stop, wait for the requests in flight\n"
    "                       (default 30)\n"
    "  --no-watch           no redeploy when a service's files change (POST /reload/NAME\n"
    "                       still redeploys)\n"
    "  --quiet              no access log line per request on standard error\n"
    "  DIR holds one entry per service: CLASS.jar or a folder CLASS/ of class files, CLASS\n"
    "  the service class's full name (examples.HelloPage); the service is called by the\n"
    "  class's simple name (HelloPage). Requests:\n"
    "    GET|POST /render/NAME[/REST]          a render; the renderer's first text is the\n"
    "                                          query and form fields (a=1&b=2), the second\n"
    "                                          /REST, the third the method, the fourth the\n"
    "                                          body's content type; the input is the body\n"
    "    POST /command/NAME/CLASS/COMMAND      a command (source BROWSER) with the query and\n"
    "                                          form fields as parameters (another body as\n"
    "                                          TB_HTTP_BODY); answers its events as text\n"
    "    POST /reload/NAME                     redeploys NAME now\n"
    "    GET /                                 the services and their states\n"
    "    GET /stats[?delta]                    the calls' figures per service as JSON (with\n"
    "                                          ?delta: since the previous ?delta read)\n"
    "  A service whose files change is redeployed without a failed request: the new\n"
    "  instance is initialised before it takes requests, and the old one exits after its\n"
    "  last one. SIGINT or SIGTERM stops the server once the requests in flight are done.\n"
    "\n"
    "Host commands answered for the Java code (fields NAME=|value|, one space apart):\n"
    "  TB_CMD=|COMMAND:ECHO| TEXT=|t|  or  ECHO t      answers t\n"
    "  TB_CMD=|COMMAND:PARAMS|          or  PARAMS       answers the parameters, NAME=VALUE lines\n"
    "  TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|           answers the last output again\n"
    "  TB_CMD=|COMMAND:REPORT_EXCEPTION| MESSAGE=|m|     printed\n"
    "  Any other line is printed and refused.\n"
    "\n"
    "Output: one line per event (error set, header added, host command and its answer,\n"
    "exception report), printed while the Java code runs, in order with what the Java\n"
    "code prints itself and with the library's own messages; and the result of each\n"
    "step: \"init: ok\", or \"command: FAILED: \" and the library's reason (what failed,\n"
    "with what; for a Java exception its class, message and stack trace). On a terminal\n"
    "FAILED and tbhost's own failures are red, unless the variable NO_COLOR is set.\n"
    "\n"
    "Signals: on SIGQUIT (Ctrl-\\) tbhost prints a thread dump of the Java VM with the events\n"
    "and goes on; the VM runs with -Xrs and prints none itself.\n"
    "\n"
    "Exit status:\n"
    "  0  every step succeeded\n"
    "  1  a step failed (the service did not load, a command, render, exit or run failed,\n"
    "     or the check found that the service would not start)\n"
    "  2  usage or environment error (bad option or specification, unreadable or too large\n"
    "     input, unwritable output, Java runtime or libtbjava not found, VM did not start)\n"
    "  Java code that ends the process (System.exit) gives its own status; the line\n"
    "  \"*** The Java VM ends the process with exit code N ***\" says so.\n";

// A failure of tbhost's own on standard error, "tbhost: " and `text`, red
// on a terminal.
void Complain(const std::string& text, Output* err) {
  err->Write(Alarm("tbhost: " + text, err->colour()) + "\n");
}

// The environment a run needs: the library with its entry points and a
// running VM. Frees the VM on the thread that created it when it goes.
class JavaSession {
 public:
  JavaSession() = default;
  ~JavaSession() {
    if (vm_started_) library_.free_java();
  }
  JavaSession(const JavaSession&) = delete;
  JavaSession& operator=(const JavaSession&) = delete;

  // Finds the installation, the library and Java, and opens the library.
  Failure Locate(const Options& options) {
    std::string error;
    if (!FindInstallDir(options.install_dir, &install_dir_, &error) ||
        !FindLibrary(options.library, install_dir_, &library_path_, &error) ||
        !FindJava(options.java_home, options.jvm, &java_home_, &jvm_, &error, &home_origin_) ||
        !library_.Open(library_path_, &error)) {
      return {kExitUsage, error};
    }
    if (options.mode == kCommandMode || options.mode == kRenderMode ||
        options.mode == kServeMode) {
      command_ = reinterpret_cast<TbJavaLibrary::CommandFn>(library_.Find("TbsCommand", &error));
      if (command_ == nullptr) return {kExitUsage, error};
    }
    if (options.mode == kServeMode) {
      replace_ = reinterpret_cast<ReplaceFn>(library_.Find("TbReplaceService", &error));
      if (replace_ == nullptr) return {kExitUsage, error};
    }
    if (options.mode == kRenderMode || options.mode == kServeMode) {
      render_ = reinterpret_cast<TbJavaLibrary::RenderFn>(
          library_.Find(TbJavaLibrary::kRenderSymbol, &error));
      if (render_ == nullptr) return {kExitUsage, error};
    }
    get_stats_ = reinterpret_cast<GetStatsFn>(library_.Find("TbGetServiceStats", &error));
    free_stats_ = reinterpret_cast<FreeStatsFn>(library_.Find("TbFreeServiceStats", &error));
    error.clear();
    if (options.mode == kRunMode) {
      run_method_ =
          reinterpret_cast<TbJavaLibrary::RunMethodFn>(library_.Find("TbRunMethod", &error));
      if (run_method_ == nullptr) return {kExitUsage, error};
    }
    if (options.mode == kCheckMode) {
      check_ = reinterpret_cast<TbJavaLibrary::CheckServiceFn>(
          library_.Find("TbCheckService", &error));
      if (check_ == nullptr) return {kExitUsage, error};
    }
    return {};
  }

  // Starts the VM, the library's messages going to `events` from now on.
  // REQUIRES: Locate succeeded.
  Failure Start(const Options& given, Output* events, Output* err) {
    SendLibraryMessagesTo(events->fd(), library_.set_message_handler);
    Options options = given;
    if (!options.cds_file.empty()) {
      archive_ = PlanClassArchive(options.cds_file, ClassPathEntries(), ArchiveInputs(options));
      if (!archive_.vm_option.empty()) {
        options.vm_options.insert(options.vm_options.begin(), archive_.vm_option);
      } else {
        Complain("no class data archive: " + archive_.file + ": " + archive_.why, err);
      }
    }
    const std::string option_text = VmOptionText(options);
    for (const std::string& option : VmOptionList(options)) {
      if (option.compare(0, strlen(kWriteArchive), kWriteArchive) == 0) writes_archive_ = true;
    }
    if (options.verbose) err->Write(Settings(options));
    if (library_.init_java(install_dir_.c_str(), HeapArgument(options.initial_heap),
                           HeapArgument(options.max_heap), java_home_.c_str(), jvm_.c_str(),
                           option_text.c_str()) != 1) {
      return {kExitUsage, "the Java VM did not start: " + LastError()};
    }
    vm_started_ = true;
    return {};
  }

  // Frees the VM, then puts the class data archive that the VM wrote into
  // place. A VM that writes an archive and aborts the process meanwhile
  // ends it with `status`, after `last_words` (stop_exit.h).
  // REQUIRES: on the thread that started the VM.
  void Stop(int status, const std::string& last_words, Output* err) {
    if (!vm_started_) return;
    vm_started_ = false;
    if (writes_archive_) {
      ArmStopExit(status,
                  last_words + (archive_.create ? "tbhost: the class data archive " +
                                                      archive_.file + " was not written\n"
                                                : std::string()),
                  archive_.written);
    }
    library_.free_java();
    DisarmStopExit();
    std::string error;
    if (archive_.create && !FinishClassArchive(archive_, &error)) {
      Complain("the class data archive " + archive_.file + " was not written: " + error, err);
    }
  }

  // One service command; true when TbsCommand returned 1, else *reason
  // says why.
  bool Command(HostCommand* command, std::string* reason) {
    return Result(command_(command) == 1, reason);
  }
  bool Render(HostRenderer* renderer, const std::string& name, std::string* reason) {
    return Result(render_(renderer, name.c_str()) == 1, reason);
  }
  bool RunMethod(const std::string& specification, HostInterface* host, std::string* reason) {
    return Result(run_method_(specification.c_str(), host) == 1, reason);
  }
  // The check of a service path: what it found in *report.
  bool Check(const std::string& service_path, std::string* report, std::string* reason) {
    const char* text = nullptr;
    const bool ok = check_(service_path.c_str(), &text) == 1;
    *report = text != nullptr ? text : "";
    return Result(ok, reason);
  }
  void DetachThread() { library_.detach_thread(); }

  // The table of the calls' figures so far; false (with *table saying why)
  // when the library has none to give.
  bool StatsTable(std::string* table) {
    if (get_stats_ == nullptr || free_stats_ == nullptr) {
      *table = library_path_ + " keeps no figures of its calls (no TbGetServiceStats)";
      return false;
    }
    TbStatsSnapshot* snapshot = get_stats_(0);
    if (snapshot == nullptr) {
      *table = "no memory for the figures of the calls";
      return false;
    }
    *table = tbhost::StatsTable(*snapshot);
    free_stats_(snapshot);
    return true;
  }

  // The entry points that `serve` calls. REQUIRES: Locate succeeded for it.
  ServeLibrary ServeEntries() const {
    ServeLibrary entries;
    entries.command = command_;
    entries.render = render_;
    entries.replace = replace_;
    entries.last_error = library_.get_last_error;
    entries.get_stats = get_stats_;
    entries.free_stats = free_stats_;
    std::string optional;
    entries.render_response =
        reinterpret_cast<RenderResponseFn>(library_.Find("TbGetRenderResponse", &optional));
    return entries;
  }

  const TbJavaLibrary& library() const { return library_; }

  // The VM, for tbhost's own questions to it; null when none runs.
  JavaVM* vm() const {
    return library_.vm_slot != nullptr ? static_cast<JavaVM*>(*library_.vm_slot) : nullptr;
  }

 private:
  static const char* HeapArgument(const std::string& option) {
    return option.empty() ? nullptr : option.c_str();
  }

  bool Result(bool ok, std::string* reason) {
    if (!ok) *reason = LastError();
    return ok;
  }

  // The entries of the class path that the library gives the VM.
  std::vector<std::string> ClassPathEntries() const {
    std::vector<std::string> entries;
    const std::string class_path =
        LibraryClassPath(install_dir_, java_home_, library_.holds_classes);
    size_t begin = 0;
    for (;;) {
      const size_t end = class_path.find(':', begin);
      entries.push_back(class_path.substr(begin, end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    return entries;
  }

  // What else the class data archive is made from: the Java runtime library
  // and the service's location.
  std::vector<std::string> ArchiveInputs(const Options& options) const {
    std::vector<std::string> inputs;
    inputs.push_back(jvm_);
    const std::string location = SplitMethodSpecification(options.target).location;
    if (!location.empty()) {
      inputs.push_back(location);
      inputs.push_back(location + ".jar");
    }
    return inputs;
  }

  std::string LastError() const {
    const char* reason = library_.get_last_error();
    return reason != nullptr ? std::string(reason) : std::string();
  }

  // What the VM starts with, as --verbose shows it.
  std::string Settings(const Options& options) const {
    std::string vm_options;
    for (const std::string& option : VmOptionList(options)) vm_options += " " + option;
    return "tbhost: library " + library_path_ + " (version " + library_.get_version() + ")\n" +
           "tbhost: installation directory " + install_dir_ + "\n" +
           "tbhost: Java runtime " + jvm_ + "\n" +
           "tbhost: Java home " + java_home_ + " (from " + home_origin_ + ")\n" +
           "tbhost: class path " + LibraryClassPath(install_dir_, java_home_, library_.holds_classes) + "\n" +
           "tbhost: VM options" + (vm_options.empty() ? " (none of its own)" : vm_options) +
           "; the library adds -Djava.class.path, -Djava.home and -Xrs\n" + ArchiveSetting();
  }

  // The line of --verbose about the class data archive; "" without one.
  std::string ArchiveSetting() const {
    if (archive_.vm_option.empty()) return std::string();
    if (!archive_.create) return "tbhost: class data archive " + archive_.file + ": mapped\n";
    return "tbhost: class data archive " + archive_.file + ": written at the end (" +
           archive_.why + ")\n";
  }

  TbJavaLibrary library_;
  TbJavaLibrary::CommandFn command_ = nullptr;
  TbJavaLibrary::RenderFn render_ = nullptr;
  TbJavaLibrary::RunMethodFn run_method_ = nullptr;
  using GetStatsFn = TbStatsSnapshot* (*)(int);
  using FreeStatsFn = void (*)(TbStatsSnapshot*);
  GetStatsFn get_stats_ = nullptr;    // null for a library without the figures
  FreeStatsFn free_stats_ = nullptr;
  TbJavaLibrary::CheckServiceFn check_ = nullptr;
  using ReplaceFn = int (*)(void*, int);
  using RenderResponseFn = int (*)(const char**);
  ReplaceFn replace_ = nullptr;
  std::string install_dir_, library_path_, java_home_, jvm_, home_origin_;
  ClassArchivePlan archive_;
  bool writes_archive_ = false;  // the VM writes a class data archive at its end
  bool vm_started_ = false;
};

std::string SessionId() { return "tbhost-" + std::to_string(getpid()); }

// The parameters of the system commands: the service's name and path, then
// the user's.
Parameters ServiceParameters(const Options& options) {
  Parameters parameters;
  parameters.reserve(options.parameters.size() + 2);
  parameters.emplace_back(kServiceNameParameter, options.name);
  parameters.emplace_back(kServicePathParameter, options.target);
  parameters.insert(parameters.end(), options.parameters.begin(), options.parameters.end());
  return parameters;
}

// What a run prints of its steps. Without --quiet every step's result and
// the events of its host object; with it no events, of the steps only the
// first that failed (the others are counted, and the count said by
// Finish), and the summaries. Thread-safe.
class StepPrinter {
 public:
  // REQUIRES: `out` outlives the printer.
  StepPrinter(Output* out, const Options& options)
      : out_(out), quiet_(options.quiet), whole_trace_(options.trace_exceptions) {}
  StepPrinter(const StepPrinter&) = delete;
  StepPrinter& operator=(const StepPrinter&) = delete;

  // Where the events of host objects go: null (dropped) with --quiet.
  Output* events() const { return quiet_ ? nullptr : out_; }

  // The result of a step (ResultLines).
  void Step(const std::string& label, bool ok, const std::string& reason,
            const std::string& detail = std::string()) {
    if (quiet_ && (ok || shown_failure_.exchange(true))) {
      if (!ok) ++hidden_failures_;
      return;
    }
    out_->Write(ResultLines(label, ok, reason, whole_trace_, detail, out_->colour()));
  }
  // A line about one round or one part of the run: not with --quiet.
  void Detail(const std::string& line) {
    if (!quiet_) out_->Write(line);
  }
  // A line of the run's summary.
  void Summary(const std::string& line) { out_->Write(line); }
  // Says how many failed steps --quiet did not show.
  void Finish() {
    const int hidden = hidden_failures_.load();
    if (hidden == 0) return;
    out_->Write(std::to_string(hidden) + " more failed step" + (hidden == 1 ? "" : "s") +
                " not shown (--quiet)\n");
  }

 private:
  Output* const out_;
  const bool quiet_;
  const bool whole_trace_;
  std::atomic<bool> shown_failure_{false};
  std::atomic<int> hidden_failures_{0};
};

// Runs TB_INIT_SERVICE or TB_EXIT_SERVICE and prints its result under `step`.
bool SystemCommand(JavaSession* java, const char* command, const char* step,
                   const Parameters& parameters, StepPrinter* printer) {
  const CommandIdentity identity{"SYSTEM", command, kSourceServer};
  OutputSink sink(printer->events(), std::string());
  HostCommand host(identity, &parameters, SessionId(), &sink);
  std::string reason;
  const bool ok = java->Command(&host, &reason);
  printer->Step(step, ok, reason);
  return ok;
}

// The summary of a service that did not start, or did not pass the check:
// `what` ("the service N (P) did not start"). A location that is neither a
// directory nor a jar is named as both, since the library's reason can only
// guess which one was meant.
void ReportNotStarted(const Options& options, const std::string& what, Output* err) {
  std::string text = what;
  std::string location = SplitMethodSpecification(options.target).location;
  while (location.size() > 1 && location.back() == '/') location.pop_back();
  if (!location.empty() && !IsDirectory(location) && !ExistsIgnoringCase(location + ".jar")) {
    text += ": neither the directory " + location + " nor the archive " + location +
            ".jar exists";
  }
  Complain(text, err);
}

void ReportInitFailure(const Options& options, Output* err) {
  ReportNotStarted(options,
                   "the service " + options.name + " (" + options.target + ") did not start",
                   err);
}

// The host threads that send a run's commands when it spreads them over
// several. They live from the first round to the end of the run, as a
// server's threads do: in keep-attached mode each stays the same Java thread
// in every round, with what Java code left in its ThreadLocals.
// Thread-safety: RunOnEach is called by one thread at a time.
class CommandThreads {
 public:
  // Starts `count` threads, which wait for work. REQUIRES: `java` outlives
  // this object.
  CommandThreads(JavaSession* java, int count) : java_(java) {
    threads_.reserve(count);
    for (int t = 0; t < count; ++t) threads_.emplace_back([this, t] { Serve(t); });
  }
  // Ends the threads, each detached from the VM first, and joins them.
  ~CommandThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  CommandThreads(const CommandThreads&) = delete;
  CommandThreads& operator=(const CommandThreads&) = delete;

  int size() const { return static_cast<int>(threads_.size()); }

  // Runs job(t) on thread t, for each of them, and returns when all have
  // returned.
  void RunOnEach(const std::function<void(int)>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    busy_ = size();
    ++handed_out_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void Serve(int t) {
    unsigned long done = 0;
    for (;;) {
      const std::function<void(int)>* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || handed_out_ != done; });
        if (stopping_) break;
        done = handed_out_;
        job = job_;
      }
      (*job)(t);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) changed_.notify_all();
    }
    java_->DetachThread();
  }

  JavaSession* const java_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void(int)>* job_ = nullptr;  // guarded by mutex_
  unsigned long handed_out_ = 0;                    // guarded by mutex_: jobs so far
  int busy_ = 0;                                    // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  std::vector<std::thread> threads_;
};

// One round of a command run: init, the commands, exit.
struct Round {
  bool started = false;  // the init succeeded
  int failed = 0;        // commands that failed
  bool exited = false;   // the exit succeeded
  bool ok() const { return started && failed == 0 && exited; }
};

// `threads` sends the commands, or the calling thread when it is null.
Round RunRound(JavaSession* java, const Options& options, const Parameters& parameters,
               CommandThreads* threads, StepPrinter* printer) {
  Round round;
  round.started = SystemCommand(java, "TB_INIT_SERVICE", "init", parameters, printer);
  if (!round.started) return round;

  const int count = threads != nullptr ? threads->size() : 1;
  std::atomic<int> failed{0};
  // Thread `t` sends commands t, t + count, ... (counted from 0).
  const std::function<void(int)> send = [&](int t) {
    for (int k = t; k < options.repeat; k += count) {
      OutputSink sink(printer->events(),
                      count > 1 ? "[" + std::to_string(k + 1) + "] " : std::string());
      HostCommand host(options.identity, &parameters, SessionId(), &sink);
      std::string reason;
      const bool ok = java->Command(&host, &reason);
      if (!ok) ++failed;
      std::string label = "command";
      if (options.repeat > 1) label += " " + std::to_string(k + 1);
      if (count > 1) label += " (thread " + std::to_string(t + 1) + ")";
      printer->Step(label, ok, reason);
    }
  };
  if (threads == nullptr) {
    send(0);
  } else {
    threads->RunOnEach(send);
  }
  round.failed = failed.load();
  if (options.repeat > 1) {
    const std::string line = "commands: " + std::to_string(options.repeat - round.failed) +
                             " ok, " + std::to_string(round.failed) + " failed\n";
    // The summary of a run of one round; a reload run sums up its rounds.
    if (options.reloads == 0) {
      printer->Summary(line);
    } else {
      printer->Detail(line);
    }
  }
  round.exited = SystemCommand(java, "TB_EXIT_SERVICE", "exit", parameters, printer);
  return round;
}

// The next call of each command thread after a round whose service is gone,
// as a server's threads make with their next request: a command to the
// service, which the library refuses, since no service of that name is
// loaded. A thread kept attached drops there, before any Java code runs,
// what destroyed services left in its ThreadLocals.
void NextCalls(JavaSession* java, const Options& options, const Parameters& parameters,
               CommandThreads* threads, StepPrinter* printer) {
  std::mutex mutex;
  int refused = 0;           // guarded by mutex
  std::string first_reason;  // guarded by mutex
  threads->RunOnEach([&](int) {
    OutputSink sink(printer->events(), std::string());
    HostCommand host(options.identity, &parameters, SessionId(), &sink);
    std::string reason;
    if (java->Command(&host, &reason)) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (refused++ == 0) first_reason = reason;
  });
  printer->Detail("next calls of the " + std::to_string(threads->size()) + " command threads: " +
                  std::to_string(refused) + " refused" +
                  (first_reason.empty() ? std::string() : " (" + first_reason + ")") + "\n");
}

// What a reload run watches grow.
struct Figures {
  long classes = -1;      // loaded classes, after a collection unless --no-gc
  long descriptors = -1;  // open file descriptors
};

Figures Measure(JavaSession* java, bool collect) {
  Figures figures;
  figures.classes = LoadedClasses(java->vm(), collect);
  figures.descriptors = OpenDescriptors();
  return figures;
}

std::string Count(long value) { return value < 0 ? std::string("unknown") : std::to_string(value); }

// "+3 (12 -> 15)", or "unknown".
std::string Growth(long first, long last) {
  if (first < 0 || last < 0) return "unknown";
  const long growth = last - first;
  return (growth >= 0 ? "+" : "") + std::to_string(growth) + " (" + std::to_string(first) +
         " -> " + std::to_string(last) + ")";
}

// Milliseconds as seconds: "3", "0.5", "1.25".
std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// `print_stats` prints the table of the calls' figures when it is wanted:
// after the last round, before a reload run's summary.
int RunCommands(JavaSession* java, const Options& options, Output* out, Output* err,
                const std::function<void()>& print_stats) {
  StepPrinter printer(out, options);
  const Parameters parameters = ServiceParameters(options);
  const int rounds = options.reloads + 1;
  const bool collect = !options.no_gc;
  const int settle_ms = SettleMilliseconds(options);
  std::unique_ptr<CommandThreads> threads;
  if (std::min(options.threads, options.repeat) > 1) {
    threads = std::make_unique<CommandThreads>(java, std::min(options.threads, options.repeat));
  }
  // The first figures would count what tbhost's own questions load.
  if (rounds > 1) {
    Measure(java, collect);
    LiveServiceLoaders(java->vm());
  }
  Figures first, last;
  int ran = 0, rounds_ok = 0;
  bool reported_init = false;
  for (int number = 1; number <= rounds; ++number) {
    if (rounds > 1) {
      printer.Detail("round " + std::to_string(number) + " of " + std::to_string(rounds) + "\n");
    }
    const Round round = RunRound(java, options, parameters, threads.get(), &printer);
    ++ran;
    if (round.ok()) ++rounds_ok;
    // A service that did not start is tried again in the next round.
    if (!round.started && !reported_init) {
      ReportInitFailure(options, err);
      reported_init = true;
    }
    if (rounds == 1) break;
    // A service that did not exit stays registered: it would not start again.
    const bool stopped = round.started && !round.exited;
    // After the first and the last round the command threads enter the
    // library again, as a server's threads do with their next request, and
    // then what the service left to end, and the library's reports, get
    // their time: the figures are what an operator sees later.
    if (number == 1 || number == rounds || stopped) {
      if (threads != nullptr && !stopped) {
        NextCalls(java, options, parameters, threads.get(), &printer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    }
    last = Measure(java, collect);
    if (number == 1) first = last;
    printer.Detail("after round " + std::to_string(number) + ": " + Count(last.classes) +
                   " loaded classes, " + Count(last.descriptors) + " open descriptors" +
                   (collect ? "" : " (no collection)") + "\n");
    if (stopped) {
      printer.Summary("reload: stopped, the service did not exit\n");
      break;
    }
  }
  print_stats();
  if (rounds > 1) {
    printer.Summary("rounds: " + std::to_string(rounds_ok) + " of " + std::to_string(rounds) +
                    " ok\n");
    printer.Summary("service class loaders alive " + Seconds(settle_ms) + " s after round " +
                    std::to_string(ran) + ": " + Count(LiveServiceLoaders(java->vm())) + "\n");
    printer.Summary("growth from round 1 to round " + std::to_string(ran) +
                    ": loaded classes " + Growth(first.classes, last.classes) +
                    ", open descriptors " + Growth(first.descriptors, last.descriptors) + "\n");
  }
  printer.Finish();
  return rounds_ok == rounds ? kExitOk : kExitStepFailed;
}

std::string SizeText(int64_t bytes) {
  static const struct {
    int shift;
    const char* unit;
  } units[] = {{40, "t"}, {30, "g"}, {20, "m"}, {10, "k"}};
  for (const auto& unit : units) {
    if (bytes >= (int64_t{1} << unit.shift) && bytes % (int64_t{1} << unit.shift) == 0) {
      return std::to_string(bytes >> unit.shift) + unit.unit;
    }
  }
  return std::to_string(bytes) + " bytes";
}

// Reads the render's input, refusing one above options.max_input: a file
// whose size says so before anything is read, a stream as soon as it passes
// the limit.
Failure ReadInput(const Options& options, std::string* input) {
  if (!options.has_input) return {};
  const bool from_stdin = options.input_path == "-";
  const std::string& name = options.input_path;
  const std::string too_large = "input " + name + " is larger than the limit of " +
                                SizeText(options.max_input) + " (--max-in)";
  const int fd = from_stdin ? 0 : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {kExitUsage, "cannot read input " + name + ": " + strerror(errno)};
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > options.max_input) {
    if (!from_stdin) close(fd);
    return {kExitUsage, too_large + ": it has " + std::to_string(st.st_size) + " bytes"};
  }
  char chunk[65536];
  Failure failure;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = {kExitUsage, "cannot read input " + name + ": " + strerror(errno)};
      break;
    }
    if (got == 0) break;
    if (static_cast<int64_t>(input->size()) + got > options.max_input) {
      failure = {kExitUsage, too_large};
      break;
    }
    input->append(chunk, static_cast<size_t>(got));
  }
  if (!from_stdin) close(fd);
  return failure;
}

// Early check that the output can be written, so that a render is not run
// for nothing; the file itself is written only after a successful render.
Failure CheckOutput(const std::string& path) {
  if (path == "-") return {};
  if (IsDirectory(path)) return {kExitUsage, "cannot write output " + path + ": is a directory"};
  const bool exists = access(path.c_str(), F_OK) == 0;
  const std::string probe = exists ? path : ParentDir(path);
  if (access(probe.c_str(), W_OK) != 0) {
    return {kExitUsage, "cannot write output " + path + ": " + strerror(errno)};
  }
  return {};
}

Failure WriteOutput(const std::string& path, const std::string& output) {
  const bool to_stdout = path == "-";
  const int fd = to_stdout ? 1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {kExitUsage, "cannot write output " + path + ": " + strerror(errno)};
  const bool written = WriteAll(fd, output.data(), output.size());
  const int saved = errno;
  const bool closed = to_stdout || close(fd) == 0;
  if (!written || !closed) {
    return {kExitUsage, "cannot write output " + path + ": " + strerror(written ? errno : saved)};
  }
  return {};
}

int RunRender(JavaSession* java, const Options& options, std::string input, Output* err,
              Failure* failure) {
  StepPrinter printer(err, options);
  const Parameters parameters = ServiceParameters(options);
  if (!SystemCommand(java, "TB_INIT_SERVICE", "init", parameters, &printer)) {
    ReportInitFailure(options, err);
    return kExitStepFailed;
  }
  HostRenderer renderer(std::move(input), options.texts[0], options.texts[1], options.texts[2],
                        options.texts[3]);
  std::string reason;
  const bool rendered = java->Render(&renderer, options.name, &reason);
  if (rendered) {
    printer.Step("render", true, std::string(),
                 renderer.has_output() ? std::to_string(renderer.output().size()) + " bytes"
                                       : std::string("no output"));
    err->Write("content type: " +
               (renderer.has_content_type() ? renderer.content_type() : std::string("(none)")) +
               "\n");
  } else {
    // The renderer's own error text is what the service said; the library's
    // reason says it too, and more when Java threw.
    if (reason.empty()) reason = renderer.error();
    printer.Step("render", false, reason);
  }
  const bool exited = SystemCommand(java, "TB_EXIT_SERVICE", "exit", parameters, &printer);
  if (rendered) *failure = WriteOutput(options.output_path, renderer.output());
  return rendered && exited ? kExitOk : kExitStepFailed;
}

int RunMethod(JavaSession* java, const Options& options, Output* out, Output* err) {
  StepPrinter printer(out, options);
  OutputSink sink(printer.events(), std::string());
  HostInterface host(options.name, &options.parameters, SessionId(), &sink);
  std::string reason;
  const bool ok = java->RunMethod(options.target, &host, &reason);
  printer.Step("run", ok, reason, "returned 0");
  if (!ok) Complain("the run of " + options.target + " failed", err);
  return ok ? kExitOk : kExitStepFailed;
}

int RunCheck(JavaSession* java, const Options& options, Output* out, Output* err) {
  StepPrinter printer(out, options);
  std::string report, reason;
  const bool ok = java->Check(options.target, &report, &reason);
  out->Write(report);
  printer.Step("check", ok, reason, "TB_INIT_SERVICE would run Init");
  if (!ok) ReportNotStarted(options, "the check of " + options.target + " failed", err);
  return ok ? kExitOk : kExitStepFailed;
}

// --version: what it can find of the three, each on a line of its own.
int PrintVersions(const Options& options, Output* out, Output* err) {
  out->Write(std::string("tbhost ") + TB_VERSION + "\n");
  int status = kExitOk;
  std::string install_dir, library_path, error;
  TbJavaLibrary library;
  if (FindInstallDir(options.install_dir, &install_dir, &error) &&
      FindLibrary(options.library, install_dir, &library_path, &error) &&
      library.Open(library_path, &error)) {
    out->Write("libtbjava " + std::string(library.get_version()) + " (" + library_path + ")\n");
  } else {
    Complain("libtbjava: " + error, err);
    status = kExitUsage;
  }
  std::string home, jvm;
  if (FindJava(options.java_home, options.jvm, &home, &jvm, &error)) {
    const std::string version = JavaRuntimeVersion(home);
    out->Write("Java " + (version.empty() ? "(version unknown: no release file)" : version) +
               " (" + home + ")\n");
  } else {
    Complain("Java: " + error, err);
    status = kExitUsage;
  }
  return status;
}

int Main(int argc, char** argv) {
  // Before any thread starts, so that only the thread of QuitDumps takes it.
  BlockQuitSignal();
  Output out(1), err(2);
  Options options;
  Failure failure = ParseArguments(argc, argv, &options);
  if (options.help) {
    out.Write(kHelp);
    return kExitOk;
  }
  if (!failure.failed() && options.mode == kVersionMode) return PrintVersions(options, &out, &err);
  if (!failure.failed() && options.mode != kServeMode) {
    std::string problem;
    if (!CheckMethodSpecification(options.target, &problem)) {
      failure = {kExitUsage, "bad " + std::string(options.mode == kRunMode ? "method specification"
                                                                           : "service path") +
                                 " \"" + options.target + "\": " + problem};
    }
  }
  if (!failure.failed() && options.name.empty() && options.mode != kServeMode) {
    options.name = ClassNameOf(options.target);
  }
  // Before the VM starts, so that its threads and the server's wait for
  // none of them.
  if (!failure.failed() && options.mode == kServeMode) BlockStopSignals();
  std::string input;
  if (!failure.failed() && options.mode == kRenderMode) {
    failure = ReadInput(options, &input);
    if (!failure.failed()) failure = CheckOutput(options.output_path);
  }
  // Events go with the library's messages: to standard error for a render,
  // whose standard output may carry the rendered bytes, and for a server.
  Output* events = options.mode == kRenderMode || options.mode == kServeMode ? &err : &out;
  int status = kExitOk;
  if (!failure.failed()) {
    JavaSession java;
    failure = java.Locate(options);
    if (!failure.failed()) failure = java.Start(options, events, &err);
    if (!failure.failed()) {
      const std::function<void()> print_stats = [&] {
        if (!StatsWanted(options)) return;
        std::string table;
        if (java.StatsTable(&table)) {
          events->Write(table);
        } else if (options.stats == Options::Stats::kOn) {
          err.Write("tbhost: --stats: " + table + "\n");
        }
      };
      // A thread dump of the VM on SIGQUIT, with the events, until the
      // session ends.
      QuitDumps dumps(&java.library(), &err);
      switch (options.mode) {
        case kCommandMode: status = RunCommands(&java, options, events, &err, print_stats); break;
        case kRenderMode:
          status = RunRender(&java, options, std::move(input), events, &failure);
          print_stats();
          break;
        case kRunMode:
          status = RunMethod(&java, options, events, &err);
          print_stats();
          break;
        case kCheckMode:
          status = RunCheck(&java, options, events, &err);
          print_stats();
          break;
        case kServeMode:
          status = RunServe(java.ServeEntries(), options, &err);
          print_stats();
          break;
        default: break;
      }
    }
    java.Stop(failure.failed() ? failure.status : status,
              failure.failed() ? "tbhost: " + failure.message + "\n" : std::string(), &err);
  }
  if (failure.failed()) {
    Complain(failure.message, &err);
    return failure.status;
  }
  return status;
}

}  // namespace
}  // namespace tbhost

int main(int argc, char** argv) { return tbhost::Main(argc, argv); }
