// tbhost: a command-line host for libtbjava. It loads the library with
// dlopen as an application server does, starts the Java VM through it, and
// runs Java services, renders and direct method runs with host objects of
// its own that print what the Java code did.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_objects.h"
#include "host/library.h"
#include "host/locate.h"
#include "host/method_spec.h"

namespace tbhost {
namespace {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitStepFailed = 1;
constexpr int kExitUsage = 2;

constexpr int kMaxThreads = 256;
constexpr int kMaxRepeat = 1000000;

constexpr const char kServiceNameParameter[] = "TB_JAVA_SERVICE_NAME";
constexpr const char kServicePathParameter[] = "TB_JAVA_SERVICE_PATH";
constexpr const char kTraceOption[] = "-Xlog:exceptions=info:stderr";

const char kHelp[] =
    "Usage:\n"
    "  tbhost command SERVICE_PATH [options]   start a Java service, send it commands, stop it\n"
    "  tbhost render SERVICE_PATH [options]    start a service, render once through it, stop it\n"
    "  tbhost run METHOD_SPEC [options]        run one method of a Java class directly\n"
    "  tbhost --help                           this text\n"
    "\n"
    "SERVICE_PATH and METHOD_SPEC name a class as LOCATION/CLASS[:METHOD]: LOCATION is a\n"
    "directory holding CLASS.class, or a Java archive written without its .jar, and CLASS\n"
    "is the class's full name (pkg.Name). `run` calls METHOD (default main), which must be\n"
    "`int METHOD()` and return 0 for success.\n"
    "\n"
    "Options of all commands:\n"
    "  -p NAME=VALUE        a parameter of the host objects (repeatable)\n"
    "  --name NAME          the service name (default: the class name of the path)\n"
    "  --install-dir DIR    the library's installation directory, holding Bin/tolbry.jar\n"
    "                       (default: the parent of the directory that holds tbhost)\n"
    "  --library PATH       libtbjava.so (default: DIR/libtbjava.so or DIR/lib/libtbjava.so)\n"
    "  --java-home DIR      the Java home (default: JAVA_HOME, else the JDK of javac or\n"
    "                       java on the PATH, else /usr/lib/jvm/default-java)\n"
    "  --jvm PATH           the Java runtime library (default: HOME/lib/server/libjvm.so)\n"
    "  --vm-option OPT      one Java VM option (repeatable)\n"
    "  --vm-options TEXT    VM options separated by spaces, \"double quotes\" group\n"
    "  --trace-exceptions   log every Java exception on standard error, to see why a\n"
    "                       method failed (-Xlog:exceptions=info:stderr)\n"
    "  -h, --help           this text\n"
    "\n"
    "Options of `command`:\n"
    "  --class C            the class of the commands (default SERVICE)\n"
    "  --command X          the command name (default RUN)\n"
    "  --source S           CLIENT, BROWSER, PROCEDURE, SERVICE, SERVER or 0-4 (default CLIENT)\n"
    "  --repeat N           send the command N times in all (default 1)\n"
    "  --threads T          spread the commands over T threads (default 1)\n"
    "  The service starts with TB_INIT_SERVICE (class SYSTEM, source SERVER) and stops\n"
    "  with TB_EXIT_SERVICE; parameters TB_JAVA_SERVICE_NAME and TB_JAVA_SERVICE_PATH are\n"
    "  set for it.\n"
    "\n"
    "Options of `render`:\n"
    "  --in FILE|-          the input bytes (default: none; - reads standard input)\n"
    "  --out FILE|-         where the output goes (default -, standard output)\n"
    "  --text1 T ... --text4 T   the four texts of the renderer (default empty)\n"
    "  What the service did, the content type and any error go to standard error.\n"
    "\n"
    "Host commands answered for the Java code (fields NAME=|value|, one space apart):\n"
    "  TB_CMD=|COMMAND:ECHO| TEXT=|t|  or  ECHO t      answers t\n"
    "  TB_CMD=|COMMAND:PARAMS|          or  PARAMS       answers the parameters, NAME=VALUE lines\n"
    "  TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|           answers the last output again\n"
    "  TB_CMD=|COMMAND:REPORT_EXCEPTION| MESSAGE=|m|     printed\n"
    "  Any other line is printed and refused.\n"
    "\n"
    "Output: one line per event (error set, header added, host command and its answer,\n"
    "exception report) and the result of each step (init: ok, command: FAILED, ...).\n"
    "\n"
    "Exit status:\n"
    "  0  every step succeeded\n"
    "  1  a step failed (the service did not load, a command, render, exit or run failed)\n"
    "  2  usage or environment error (bad option or specification, unreadable input,\n"
    "     unwritable output, Java runtime or libtbjava not found, VM did not start)\n";

enum Mode { kNoMode = 0, kCommandMode = 1, kRenderMode = 2, kRunMode = 4 };
constexpr int kAllModes = kCommandMode | kRenderMode | kRunMode;

struct Options {
  Mode mode = kNoMode;
  std::string target;  // SERVICE_PATH or METHOD_SPEC
  Parameters parameters;
  std::string name;
  CommandIdentity identity{"SERVICE", "RUN", 0};
  int repeat = 1;
  int threads = 1;
  bool has_input = false;
  std::string input_path;
  std::string output_path = "-";
  std::string texts[4];
  std::string install_dir, library, java_home, jvm;
  std::vector<std::string> vm_options;
  std::string vm_option_text;
  bool trace_exceptions = false;
  bool help = false;
};

// A failure to report on standard error before exiting with `status`.
struct Failure {
  int status = kExitOk;
  std::string message;
  bool failed() const { return status != kExitOk; }
};

Failure Usage(const std::string& message) {
  return {kExitUsage, message + " (see tbhost --help)"};
}

bool ParseCount(const std::string& text, int max, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long number = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < 1 || number > max) return false;
  *value = static_cast<int>(number);
  return true;
}

bool ParseSource(const std::string& text, int* source) {
  for (int i = 0; i < 5; ++i) {
    if (strcasecmp(text.c_str(), kSourceNames[i]) == 0 || text == std::to_string(i)) {
      *source = i;
      return true;
    }
  }
  return false;
}

// One option: its name, the modes that accept it, and what its value does.
struct OptionSpec {
  const char* name;
  bool takes_value;
  int modes;
  // Applies the value; false when it is not valid.
  bool (*apply)(Options* options, const std::string& value);
};

const OptionSpec kOptionSpecs[] = {
    {"-p", true, kAllModes,
     [](Options* o, const std::string& v) {
       const size_t equals = v.find('=');
       if (equals == 0 || equals == std::string::npos) return false;
       o->parameters.emplace_back(v.substr(0, equals), v.substr(equals + 1));
       return true;
     }},
    {"--name", true, kAllModes,
     [](Options* o, const std::string& v) {
       o->name = v;
       return !v.empty();
     }},
    {"--class", true, kCommandMode,
     [](Options* o, const std::string& v) {
       o->identity.command_class = v;
       return true;
     }},
    {"--command", true, kCommandMode,
     [](Options* o, const std::string& v) {
       o->identity.command = v;
       return true;
     }},
    {"--source", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseSource(v, &o->identity.source); }},
    {"--repeat", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseCount(v, kMaxRepeat, &o->repeat); }},
    {"--threads", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseCount(v, kMaxThreads, &o->threads); }},
    {"--in", true, kRenderMode,
     [](Options* o, const std::string& v) {
       o->has_input = true;
       o->input_path = v;
       return !v.empty();
     }},
    {"--out", true, kRenderMode,
     [](Options* o, const std::string& v) {
       o->output_path = v;
       return !v.empty();
     }},
    {"--text1", true, kRenderMode,
     [](Options* o, const std::string& v) { o->texts[0] = v; return true; }},
    {"--text2", true, kRenderMode,
     [](Options* o, const std::string& v) { o->texts[1] = v; return true; }},
    {"--text3", true, kRenderMode,
     [](Options* o, const std::string& v) { o->texts[2] = v; return true; }},
    {"--text4", true, kRenderMode,
     [](Options* o, const std::string& v) { o->texts[3] = v; return true; }},
    {"--install-dir", true, kAllModes,
     [](Options* o, const std::string& v) { o->install_dir = v; return !v.empty(); }},
    {"--library", true, kAllModes,
     [](Options* o, const std::string& v) { o->library = v; return !v.empty(); }},
    {"--java-home", true, kAllModes,
     [](Options* o, const std::string& v) { o->java_home = v; return !v.empty(); }},
    {"--jvm", true, kAllModes,
     [](Options* o, const std::string& v) { o->jvm = v; return !v.empty(); }},
    {"--vm-option", true, kAllModes,
     [](Options* o, const std::string& v) {
       // A double quote would end the token early in the library's option text.
       if (v.empty() || v.find('"') != std::string::npos) return false;
       o->vm_options.push_back(v);
       return true;
     }},
    {"--vm-options", true, kAllModes,
     [](Options* o, const std::string& v) {
       if (!o->vm_option_text.empty()) o->vm_option_text += ' ';
       o->vm_option_text += v;
       return true;
     }},
    {"--trace-exceptions", false, kAllModes,
     [](Options* o, const std::string&) { return o->trace_exceptions = true; }},
};

const char* ModeName(Mode mode) {
  switch (mode) {
    case kCommandMode: return "command";
    case kRenderMode: return "render";
    case kRunMode: return "run";
    default: return "";
  }
}

Failure ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      options->help = true;
      return {};
    }
  }
  if (argc < 2) return Usage("no command given");
  const std::string mode = argv[1];
  if (mode == "command") options->mode = kCommandMode;
  else if (mode == "render") options->mode = kRenderMode;
  else if (mode == "run") options->mode = kRunMode;
  else return Usage("unknown command " + mode);

  bool has_target = false;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.size() < 2 || argument[0] != '-') {
      if (has_target) return Usage("unexpected argument " + argument);
      options->target = argument;
      has_target = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    const size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      inline_value = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : kOptionSpecs) {
      if (argument == candidate.name) spec = &candidate;
    }
    if (spec == nullptr) return Usage("unknown option " + argument);
    if ((spec->modes & options->mode) == 0) {
      return Usage("option " + argument + " is not for `" + ModeName(options->mode) + "`");
    }
    if (spec->takes_value && !inline_value) {
      if (i + 1 >= argc) return Usage("option " + argument + " needs a value");
      value = argv[++i];
    } else if (!spec->takes_value && inline_value) {
      return Usage("option " + argument + " takes no value");
    }
    if (!spec->apply(options, value)) {
      return Usage("bad value for " + argument + ": \"" + value + "\"");
    }
  }
  if (!has_target) {
    return Usage(std::string("`") + ModeName(options->mode) + "` needs " +
                 (options->mode == kRunMode ? "a METHOD_SPEC" : "a SERVICE_PATH"));
  }
  return {};
}

// The option text for TbInitJava: tokens separated by spaces, a token with a
// space in double quotes.
std::string VmOptionText(const Options& options) {
  std::string text;
  auto add = [&text](const std::string& token, bool quote) {
    if (!text.empty()) text += ' ';
    if (quote) text += '"';
    text += token;
    if (quote) text += '"';
  };
  for (const std::string& option : options.vm_options) {
    add(option, option.find(' ') != std::string::npos);
  }
  if (!options.vm_option_text.empty()) add(options.vm_option_text, false);
  if (options.trace_exceptions) add(kTraceOption, false);
  return text;
}

// Writes whole blocks of lines to one stream, one block at a time.
class Printer {
 public:
  explicit Printer(FILE* out) : out_(out) {}
  void Print(const std::string& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    fwrite(block.data(), 1, block.size(), out_);
    fflush(out_);
  }

 private:
  std::mutex mutex_;
  FILE* out_;
};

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

  Failure Start(const Options& options) {
    std::string error, install_dir, library_path, java_home, jvm;
    if (!FindInstallDir(options.install_dir, &install_dir, &error) ||
        !FindLibrary(options.library, install_dir, &library_path, &error) ||
        !FindJava(options.java_home, options.jvm, &java_home, &jvm, &error) ||
        !library_.Open(library_path, &error)) {
      return {kExitUsage, error};
    }
    if (options.mode != kRunMode) {
      command_ = reinterpret_cast<TbJavaLibrary::CommandFn>(library_.Find("TbsCommand", &error));
      if (command_ == nullptr) return {kExitUsage, error};
    }
    if (options.mode == kRenderMode) {
      render_ = reinterpret_cast<TbJavaLibrary::RenderFn>(
          library_.Find(TbJavaLibrary::kRenderSymbol, &error));
      if (render_ == nullptr) return {kExitUsage, error};
    }
    if (options.mode == kRunMode) {
      run_method_ =
          reinterpret_cast<TbJavaLibrary::RunMethodFn>(library_.Find("TbRunMethod", &error));
      if (run_method_ == nullptr) return {kExitUsage, error};
    }
    const std::string option_text = VmOptionText(options);
    fflush(stdout);
    if (library_.init_java(install_dir.c_str(), nullptr, nullptr, java_home.c_str(), jvm.c_str(),
                           option_text.c_str()) != 1) {
      return {kExitUsage, "the Java VM did not start (runtime " + jvm +
                              (option_text.empty() ? "" : ", options " + option_text) + ")"};
    }
    vm_started_ = true;
    return {};
  }

  // One service command; true when TbsCommand returned 1.
  bool Command(HostCommand* command) { return command_(command) == 1; }
  bool Render(HostRenderer* renderer, const std::string& name) {
    return render_(renderer, name.c_str()) == 1;
  }
  bool RunMethod(const std::string& specification, HostInterface* host) {
    return run_method_(specification.c_str(), host) == 1;
  }
  void DetachThread() { library_.detach_thread(); }

 private:
  TbJavaLibrary library_;
  TbJavaLibrary::CommandFn command_ = nullptr;
  TbJavaLibrary::RenderFn render_ = nullptr;
  TbJavaLibrary::RunMethodFn run_method_ = nullptr;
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

// Runs TB_INIT_SERVICE or TB_EXIT_SERVICE and prints its lines under `step`.
bool SystemCommand(JavaSession* java, const char* command, const char* step,
                   const Parameters& parameters, Printer* printer) {
  const CommandIdentity identity{"SYSTEM", command, kSourceServer};
  HostCommand host(identity, &parameters, SessionId());
  const bool ok = java->Command(&host);
  printer->Print(host.events() + step + (ok ? ": ok\n" : ": FAILED\n"));
  return ok;
}

void ReportInitFailure(const Options& options) {
  fprintf(stderr,
          "tbhost: the service %s (%s) did not start: its class was not found or its Init "
          "failed; --trace-exceptions shows the Java exceptions\n",
          options.name.c_str(), options.target.c_str());
}

int RunCommands(JavaSession* java, const Options& options) {
  Printer printer(stdout);
  const Parameters parameters = ServiceParameters(options);
  if (!SystemCommand(java, "TB_INIT_SERVICE", "init", parameters, &printer)) {
    ReportInitFailure(options);
    return kExitStepFailed;
  }

  const int threads = options.threads < options.repeat ? options.threads : options.repeat;
  std::atomic<int> failed{0};
  // Thread `t` sends commands t, t + threads, ... (counted from 0).
  auto send = [&](int t) {
    for (int k = t; k < options.repeat; k += threads) {
      HostCommand host(options.identity, &parameters, SessionId());
      const bool ok = java->Command(&host);
      if (!ok) ++failed;
      std::string label = "command";
      if (options.repeat > 1) label += " " + std::to_string(k + 1);
      if (threads > 1) label += " (thread " + std::to_string(t + 1) + ")";
      printer.Print(host.events() + label + (ok ? ": ok\n" : ": FAILED\n"));
    }
  };
  if (threads == 1) {
    send(0);
  } else {
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        send(t);
        java->DetachThread();
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  if (options.repeat > 1) {
    printer.Print("commands: " + std::to_string(options.repeat - failed) + " ok, " +
                  std::to_string(failed.load()) + " failed\n");
  }

  const bool exited = SystemCommand(java, "TB_EXIT_SERVICE", "exit", parameters, &printer);
  return failed == 0 && exited ? kExitOk : kExitStepFailed;
}

Failure ReadInput(const Options& options, std::string* input) {
  if (!options.has_input) return {};
  const bool from_stdin = options.input_path == "-";
  FILE* in = from_stdin ? stdin : fopen(options.input_path.c_str(), "rbe");
  if (in == nullptr) {
    return {kExitUsage, "cannot read input " + options.input_path + ": " + strerror(errno)};
  }
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), in)) > 0) {
    input->append(chunk, got);
    if (input->size() > INT_MAX) break;
  }
  const bool read_error = ferror(in) != 0;
  const int saved = errno;
  if (!from_stdin) fclose(in);
  if (read_error) {
    return {kExitUsage, "cannot read input " + options.input_path + ": " + strerror(saved)};
  }
  if (input->size() > INT_MAX) {
    return {kExitUsage, "input " + options.input_path + " is larger than 2 GiB"};
  }
  return {};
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
  FILE* out = to_stdout ? stdout : fopen(path.c_str(), "wbe");
  if (out == nullptr) return {kExitUsage, "cannot write output " + path + ": " + strerror(errno)};
  const bool written = fwrite(output.data(), 1, output.size(), out) == output.size();
  const bool flushed = to_stdout ? fflush(out) == 0 : fclose(out) == 0;
  if (!written || !flushed) {
    return {kExitUsage, "cannot write output " + path + ": " + strerror(errno)};
  }
  return {};
}

int RunRender(JavaSession* java, const Options& options, std::string input, Failure* failure) {
  Printer printer(stderr);
  const Parameters parameters = ServiceParameters(options);
  if (!SystemCommand(java, "TB_INIT_SERVICE", "init", parameters, &printer)) {
    ReportInitFailure(options);
    return kExitStepFailed;
  }
  HostRenderer renderer(std::move(input), options.texts[0], options.texts[1], options.texts[2],
                        options.texts[3]);
  const bool rendered = java->Render(&renderer, options.name);
  if (rendered) {
    std::string lines = "render: ok (" +
                        (renderer.has_output() ? std::to_string(renderer.output().size()) + " bytes"
                                               : std::string("no output")) +
                        ")\n";
    lines += "content type: " +
             (renderer.has_content_type() ? renderer.content_type() : std::string("(none)")) +
             "\n";
    printer.Print(lines);
  } else {
    printer.Print("render: FAILED: " +
                  (renderer.error().empty() ? std::string("(no reason given)") : renderer.error()) +
                  "\n");
  }
  const bool exited = SystemCommand(java, "TB_EXIT_SERVICE", "exit", parameters, &printer);
  if (rendered) *failure = WriteOutput(options.output_path, renderer.output());
  return rendered && exited ? kExitOk : kExitStepFailed;
}

int RunMethod(JavaSession* java, const Options& options) {
  Printer printer(stdout);
  HostInterface host(options.name, &options.parameters, SessionId());
  const bool ok = java->RunMethod(options.target, &host);
  printer.Print(host.events() + (ok ? "run: ok\n" : "run: FAILED\n"));
  if (!ok) {
    fprintf(stderr,
            "tbhost: the run of %s failed: the class was not loaded, the method is missing or "
            "threw, or it returned a value other than 0\n",
            options.target.c_str());
  }
  return ok ? kExitOk : kExitStepFailed;
}

int Main(int argc, char** argv) {
  Options options;
  Failure failure = ParseArguments(argc, argv, &options);
  if (options.help) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (!failure.failed()) {
    std::string problem;
    if (!CheckMethodSpecification(options.target, &problem)) {
      failure = {kExitUsage, "bad " + std::string(options.mode == kRunMode ? "method specification"
                                                                           : "service path") +
                                 " \"" + options.target + "\": " + problem};
    }
  }
  if (!failure.failed() && options.name.empty()) options.name = ClassNameOf(options.target);
  std::string input;
  if (!failure.failed() && options.mode == kRenderMode) {
    failure = ReadInput(options, &input);
    if (!failure.failed()) failure = CheckOutput(options.output_path);
  }
  int status = kExitOk;
  if (!failure.failed()) {
    JavaSession java;
    failure = java.Start(options);
    if (!failure.failed()) {
      switch (options.mode) {
        case kCommandMode: status = RunCommands(&java, options); break;
        case kRenderMode: status = RunRender(&java, options, std::move(input), &failure); break;
        case kRunMode: status = RunMethod(&java, options); break;
        case kNoMode: break;
      }
    }
  }  // the VM is freed here, on this thread
  if (failure.failed()) {
    fprintf(stderr, "tbhost: %s\n", failure.message.c_str());
    return failure.status;
  }
  return status;
}

}  // namespace
}  // namespace tbhost

int main(int argc, char** argv) { return tbhost::Main(argc, argv); }
