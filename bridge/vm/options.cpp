#include "bridge/vm/options.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
constexpr char kMetricsOption[] = "-Dtbjava.metrics=";
constexpr char kAccountingOption[] = "-Dtbjava.accounting=";
constexpr char kShutdownTimeoutOption[] = "-Dtbjava.shutdownTimeout=";
constexpr char kNativeLibraryTimeoutOption[] = "-Dtbjava.nativeLibraryTimeout=";
constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;

// Reads the library's switch `prefix` ("-Dname=") from `option` into
// *value, as Boolean.parseBoolean would; the last setting counts.
void ReadSwitch(const std::string& option, const char* prefix, bool* value) {
  const size_t length = strlen(prefix);
  if (option.compare(0, length, prefix) != 0) return;
  std::string text = option.substr(length);
  MakeLower(text);
  *value = text == "true";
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
  std::string option = "-Djava.class.path=";
  option += install_dir;
  option += ":" + install_dir + "Bin/tolbry.jar";
  option += ":" + java_lib_dir;
  const std::string bin = install_dir + "Bin";
  option += ":" + bin;
  std::vector<std::string> names;
  FileList(bin.c_str(), nullptr, &names);
  // In name order, whatever order the file system lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.find(".jar") != std::string::npos) option += ":" + bin + "/" + name;
  }
  if (const char* class_path = getenv("CLASSPATH")) {
    option += ":";
    option += class_path;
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
  for (const std::string& option : options) {
    ReadSwitch(option, kKeepAttachedOption, &switches.keep_attached);
    ReadSwitch(option, kCheckLeaksOption, &switches.check_leaks);
    ReadSwitch(option, kMetricsOption, &switches.metrics);
    ReadSwitch(option, kAccountingOption, &switches.accounting);
    ReadTimeout(option, kShutdownTimeoutOption, &switches.shutdown_timeout_ms, &switches.problem);
    ReadTimeout(option, kNativeLibraryTimeoutOption, &switches.native_library_timeout_ms,
                &switches.problem);
  }
  return switches;
}
