#include "bridge/vm/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/class_files.h"
#include "util/names.h"

namespace {

constexpr const char* kDroppedPrefixes[] = {"-DJAVA.CLASS.PATH=", "-DJAVA.HOME=", "-XMS", "-XMX"};

bool IsSuppliedSetting(const std::string& token) {
  std::string upper = token;
  MakeUpper(upper);
  if (upper == "-XRS") return true;
  for (const char* prefix : kDroppedPrefixes) {
    if (upper.compare(0, strlen(prefix), prefix) == 0) return true;
  }
  return false;
}

constexpr char kKeepAttachedOption[] = "-Dtbjava.keepAttached=";
constexpr char kCheckLeaksOption[] = "-Dtbjava.checkLeaks=";
constexpr char kTryOptionsOption[] = "-Dtbjava.tryOptions=";
constexpr char kMetricsOption[] = "-Dtbjava.metrics=";
constexpr char kAccountingOption[] = "-Dtbjava.accounting=";
constexpr char kShutdownTimeoutOption[] = "-Dtbjava.shutdownTimeout=";
constexpr char kNativeLibraryTimeoutOption[] = "-Dtbjava.nativeLibraryTimeout=";
constexpr char kLeftoverGraceOption[] = "-Dtbjava.leftoverGraceMillis=";
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

// Reads the library's switch `prefix` ("-Dname=") from `option` into
// *value: true or false in any letter case; sets *problem for anything else.
void ReadSwitch(const std::string& option, const char* prefix, bool* value, std::string* problem) {
  const size_t length = strlen(prefix);
  if (option.compare(0, length, prefix) != 0) return;
  std::string text = option.substr(length);
  MakeLower(text);
  if (text == "true" || text == "false") {
    *value = text == "true";
    return;
  }
  *problem = "the setting \"" + option + "\" is neither true nor false";
}

// Reads the library's time limit `prefix` ("-Dname=") from `option` into
// *value (milliseconds); sets *problem when the value is no such number.
void ReadTimeout(const std::string& option, const char* prefix, int* value, std::string* problem) {
  const size_t length = strlen(prefix);
  if (option.compare(0, length, prefix) != 0) return;
  const std::string text = option.substr(length);
  long long ms = 0;
  bool sound = !text.empty() && text.size() <= 9;
  for (size_t i = 0; sound && i < text.size(); ++i) {
    sound = text[i] >= '0' && text[i] <= '9';
    ms = ms * 10 + (text[i] - '0');
  }
  if (sound && ms <= kMaxTimeoutMs) {
    *value = static_cast<int>(ms);
    return;
  }
  *problem = "the setting \"" + option + "\" is no time limit (milliseconds, at most " +
             std::to_string(kMaxTimeoutMs) + ")";
}

// Heap settings that the VM answers by ending the process when they are
// wrong: TbInitJava checks them first.
constexpr int64_t kMinHeapBytes = int64_t{8} << 20;

struct HeapOption {
  const char* prefix;
  bool maximum;  // else the initial size
};
constexpr HeapOption kHeapOptions[] = {
    {"-Xmx", true},
    {"-XX:MaxHeapSize=", true},
    {"-Xms", false},
    {"-XX:InitialHeapSize=", false},
};

// The size that `text` gives the heap, in bytes, or -1 when it does not
// parse: digits and an optional unit k, m, g or t in either case.
int64_t HeapBytes(const char* text) {
  int64_t value = 0;
  const char* cursor = text;
  for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (*cursor - '0');
  }
  if (cursor == text) return -1;
  int shift = 0;
  switch (*cursor) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case 't': case 'T': shift = 40; break;
    default: return -1;
  }
  if (shift != 0 && cursor[1] != '\0') return -1;
  if (value > (INT64_MAX >> shift)) return -1;
  return value << shift;
}

}  // namespace

std::vector<std::string> ScanOptionText(const char* text) {
  std::vector<std::string> options;
  if (text == nullptr || *text == '\0') return options;
  const char* cursor = text;
  while (*cursor != '\0' && options.size() < kTbMaxUserOptions) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    const char* begin;
    const char* end;
    if (*cursor == '"') {
      begin = ++cursor;
      end = begin;
      while (*end != '\0' && !(*end == '"' && end[-1] != '\\' )) ++end;
      // An unterminated quoted token ends with the text.
      cursor = *end == '\0' ? end : end + 1;
    } else {
      begin = cursor;
      end = strchr(begin, ' ');
      if (end == nullptr) end = begin + strlen(begin);
      cursor = *end == '\0' ? end : end + 1;
    }
    if (end == begin) continue;
    std::string token(begin, end);
    if (!IsSuppliedSetting(token)) options.push_back(std::move(token));
  }
  return options;
}

std::string BuildClassPathOption(const std::string& install_dir, const std::string& java_lib_dir) {
  const std::string bin = install_dir + "Bin";
  std::vector<std::string> entries;
  // A directory that gives no class adds nothing to a lookup, but would keep
  // the VM from writing a class data archive.
  const auto add_dir = [&entries](std::string dir) {
    SetDirName(dir);
    if (DirHoldsClasses(dir.c_str())) entries.push_back(std::move(dir));
  };
  add_dir(install_dir);
  entries.push_back(install_dir + "Bin/tolbry.jar");
  add_dir(java_lib_dir);
  add_dir(bin);
  std::vector<std::string> names;
  FileList(bin.c_str(), nullptr, &names);
  // In name order, whatever order the file system lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.find(".jar") != std::string::npos) entries.push_back(bin + "/" + name);
  }
  if (const char* class_path = getenv("CLASSPATH")) entries.push_back(class_path);
  std::string option = "-Djava.class.path=";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) option += ":";
    option += entries[i];
  }
  SetDirName(option);
  return option;
}

std::string TbHeapProblem(const std::vector<std::string>& options) {
  int64_t initial = -1, maximum = -1;
  const std::string* initial_option = nullptr;
  const std::string* maximum_option = nullptr;
  for (const std::string& option : options) {
    for (const HeapOption& heap : kHeapOptions) {
      const size_t length = strlen(heap.prefix);
      if (option.compare(0, length, heap.prefix) != 0) continue;
      const int64_t bytes = HeapBytes(option.c_str() + length);
      if (bytes < 0) {
        return "the heap setting \"" + option +
               "\" is no size (digits with an optional unit k, m, g or t)";
      }
      if (bytes < kMinHeapBytes) {
        return "the heap setting \"" + option + "\" is below the 8 MiB that the Java VM needs";
      }
      if (heap.maximum) {
        maximum = bytes;
        maximum_option = &option;
      } else {
        initial = bytes;
        initial_option = &option;
      }
      break;
    }
  }
  if (initial >= 0 && maximum >= 0 && initial > maximum) {
    return "the initial heap \"" + *initial_option + "\" is larger than the maximum \"" +
           *maximum_option + "\"";
  }
  return std::string();
}


TbLibrarySwitches TbReadLibrarySwitches(const std::vector<std::string>& options) {
  TbLibrarySwitches switches;
  int leftover_grace_ms = 0;  // read by the archive's Java code
  for (const std::string& option : options) {
    ReadSwitch(option, kKeepAttachedOption, &switches.keep_attached, &switches.problem);
    ReadSwitch(option, kCheckLeaksOption, &switches.check_leaks, &switches.problem);
    ReadSwitch(option, kTryOptionsOption, &switches.try_options, &switches.problem);
    ReadSwitch(option, kMetricsOption, &switches.metrics, &switches.problem);
    ReadSwitch(option, kAccountingOption, &switches.accounting, &switches.problem);
    ReadTimeout(option, kShutdownTimeoutOption, &switches.shutdown_timeout_ms, &switches.problem);
    ReadTimeout(option, kNativeLibraryTimeoutOption, &switches.native_library_timeout_ms,
                &switches.problem);
    ReadTimeout(option, kLeftoverGraceOption, &leftover_grace_ms, &switches.problem);
  }
  return switches;
}

namespace {

// Options that the VM takes, or refuses with an error that JNI_CreateJavaVM
// returns, whatever their value: none of them makes it end the process
// while it is created. Every other option is tried first (TbInitJava).
constexpr const char* kSafeOptions[] = {
    "-Xcheck:jni", "-Xint", "-Xmixed", "-Xcomp", "-Xbatch", "-Xnoclassgc",
    "-Xshare:off", "-Xshare:auto", "-verbose:gc", "-verbose:class", "-verbose:jni",
    "-verbose:module",
};
// Prefixes of the same kind: -Xlog refuses a bad selector or an output that
// it cannot open, -Xss a size out of its range, -XX:G1HeapRegionSize= and the
// numbers a range, and a path is only used when the VM needs it.
constexpr const char* kSafePrefixes[] = {
    "-Xlog:", "-Xss", "-XX:ErrorFile=", "-XX:HeapDumpPath=", "-XX:OnError=",
    "-XX:OnOutOfMemoryError=", "-XX:SoftRefLRUPolicyMSPerMB=", "-XX:G1HeapRegionSize=",
    "-XX:MaxGCPauseMillis=", "-XX:SharedArchiveFile=", "-XX:ArchiveClassesAtExit=",
};
// Flags that may be switched either way (-XX:+Name, -XX:-Name).
constexpr const char* kSafeFlags[] = {
    "AlwaysPreTouch", "CrashOnOutOfMemoryError", "CreateCoredumpOnCrash",
    "DisableAttachMechanism", "DisableExplicitGC", "ExitOnOutOfMemoryError",
    "ExplicitGCInvokesConcurrent", "HeapDumpOnOutOfMemoryError", "OmitStackTraceInFastThrow",
    "ParallelRefProcEnabled", "PerfDisableSharedMem", "PrintCommandLineFlags", "PrintFlagsFinal",
    "PrintVMOptions", "ShowCodeDetailsInExceptionMessages", "UnlockDiagnosticVMOptions",
    "UnlockExperimentalVMOptions", "UsePerfData", "UseStringDeduplication",
};
// The collectors: one of them may be chosen; two end the process, and so
// does switching the default off.
constexpr const char* kCollectors[] = {"G1", "Parallel", "Serial", "Z", "Shenandoah"};
// System properties that the VM reads while it starts, and that end it when
// it cannot use them (a security manager, a system class loader, the
// management agent's port, the module system's settings), are in these name
// spaces; a few of them are known to be read only later.
constexpr const char* kStartupPropertySpaces[] = {"java.", "javax.", "jdk.", "sun.", "com.sun."};
constexpr const char* kLaterProperties[] = {
    "java.awt.headless", "java.io.tmpdir", "java.library.path", "java.net.preferIPv4Stack",
    "java.net.preferIPv6Addresses", "java.util.logging.config.file",
};
// The environment variables through which the VM takes options of its own.
constexpr const char* kOptionVariables[] = {"_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool IsSafeProperty(const std::string& option) {
  const std::string name = option.substr(2, option.find('=') - 2);
  if (name.empty()) return false;
  for (const char* space : kStartupPropertySpaces) {
    if (!StartsWith(name, space)) continue;
    for (const char* later : kLaterProperties) {
      if (name == later) return true;
    }
    return false;
  }
  return true;
}

// The collector that `option` chooses, or null.
const char* ChosenCollector(const std::string& option) {
  for (const char* collector : kCollectors) {
    if (option == std::string("-XX:+Use") + collector + "GC") return collector;
  }
  return nullptr;
}

bool IsSafeFlag(const std::string& option) {
  if (!StartsWith(option, "-XX:+") && !StartsWith(option, "-XX:-")) return false;
  const std::string name = option.substr(5);
  for (const char* flag : kSafeFlags) {
    if (name == flag) return true;
  }
  return false;
}

// A heap size that TbHeapProblem accepted and that the machine's memory
// holds: the VM reserves the maximum and commits the initial size.
bool IsSafeHeapSize(const std::string& option) {
  for (const HeapOption& heap : kHeapOptions) {
    if (!StartsWith(option, heap.prefix)) continue;
    const int64_t bytes = HeapBytes(option.c_str() + strlen(heap.prefix));
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    return bytes >= kMinHeapBytes && pages > 0 && page_size > 0 &&
           bytes / page_size <= pages;
  }
  return false;
}

bool IsSafeOption(const std::string& option) {
  if (StartsWith(option, "-D")) return IsSafeProperty(option);
  for (const char* safe : kSafeOptions) {
    if (option == safe) return true;
  }
  for (const char* prefix : kSafePrefixes) {
    if (StartsWith(option, prefix)) return true;
  }
  return ChosenCollector(option) != nullptr || IsSafeFlag(option) || IsSafeHeapSize(option);
}

}  // namespace

std::vector<std::string> TbOptionsToTryFirst(const std::vector<std::string>& options) {
  std::vector<std::string> risky;
  const char* collector = nullptr;
  for (const std::string& option : options) {
    if (const char* chosen = ChosenCollector(option)) {
      if (collector != nullptr && strcmp(collector, chosen) != 0) risky.push_back(option);
      collector = chosen;
    } else if (!IsSafeOption(option)) {
      risky.push_back(option);
    }
  }
  for (const char* name : kOptionVariables) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') risky.push_back(std::string(name) + "=" + value);
  }
  return risky;
}
