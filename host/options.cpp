/*
 * Turns the command line into an Options value, or into a Failure that says what to write instead.
 * ParseArguments drives it: it picks the mode, looks options up in kOptionSpecs, checks their mode
 * bits, lets the entry's function convert and store the value, and stops at the first error.
 * CheckVmOptions then judges the VM options together. The remaining functions work on a filled
 * Options: VmOptionText builds the text for the library, VmOptionList splits it again with the
 * splitter that the checks use, and SettleMilliseconds searches that list for its default.
 */
#include "host/options.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tbhost {

namespace {

constexpr int kMaxThreads = 256;
constexpr int kMaxRepeat = 1000000;
constexpr int kMaxReloads = 100000;
constexpr int kMaxSettleMs = 3600 * 1000;
constexpr const char kKeepAttachedOption[] = "-Dtbjava.keepAttached=true";
constexpr const char kAccountingOption[] = "-Dtbjava.accounting=true";
// A recording from the VM's start, written when the VM ends.
constexpr const char kRecordingOption[] = "-XX:StartFlightRecording=dumponexit=true,filename=";

// The modes are single bits, so one mask can name several of them and ParseArguments tests an
// option against the current mode with one "and".
constexpr int kAllModes = kCommandMode | kRenderMode | kRunMode | kServeMode;
// The modes that start a VM: its options.
constexpr int kVmModes = kAllModes | kCheckMode;
// The options that say where tbhost finds the library and Java.
constexpr int kLocatingModes = kVmModes | kVersionMode;

// Writes *value only on success. SettleMilliseconds relies on that to keep its earlier figure when
// a number does not parse.
bool ParseCount(const std::string& text, int min, int max, int* value) {
  // strtol would read an empty text as 0 and stop at its terminator, which would pass the checks
  // below wherever min is 0.
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like one of this call.
  errno = 0;
  char* end = nullptr;
  const long number = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < min || number > max) return false;
  *value = static_cast<int>(number);
  return true;
}

// Seconds with at most three decimals ("2", "0.5"), as milliseconds.
bool ParseSeconds(const std::string& text, int max_ms, int* ms) {
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  // A point needs digits on both sides: ".5" and "2." are refused, and so is a fourth decimal,
  // which milliseconds could not hold.
  if (whole.empty() || fraction.size() > 3 || (point != std::string::npos && fraction.empty())) {
    return false;
  }
  for (char c : whole + fraction) {
    if (c < '0' || c > '9') return false;
  }
  // The length limit comes before std::stol, which throws on a number too large for a long.
  if (whole.size() > 7) return false;
  // The fraction is padded on the right to three digits: "0.5" gives "5000", cut to "500", so 0 *
  // 1000 + 500 = 500 ms. Without a fraction the padding alone gives 0.
  const long value = std::stol(whole) * 1000 + std::stol((fraction + "000").substr(0, 3));
  if (value > max_ms) return false;
  *ms = static_cast<int>(value);
  return true;
}

// Accepts a name from kSourceNames in any letter case or its index, and stores the index. The
// index must be written plainly: "1" matches, "01" does not.
bool ParseSource(const std::string& text, int* source) {
  for (int i = 0; i < 5; ++i) {
    if (strcasecmp(text.c_str(), kSourceNames[i]) == 0 || text == std::to_string(i)) {
      *source = i;
      return true;
    }
  }
  return false;
}

// A heap argument of TbInitJava: `prefix` + SIZE.
bool HeapArgument(const char* prefix, const std::string& size, std::string* option) {
  // The byte count is thrown away, as ParseSize serves here only as a syntax and overflow check.
  // The option keeps the user's own spelling, so "64m" becomes "-Xms64m".
  int64_t bytes = 0;
  if (!ParseSize(size, INT64_MAX, &bytes)) return false;
  *option = prefix + size;
  return true;
}

// One option: its name, the modes that accept it, and what its value does.
struct OptionSpec {
  const char* name;
  bool takes_value;
  int modes;
  // Applies the value; false when it is not valid.
  bool (*apply)(Options* options, const std::string& value);
  // What a valid value is, for the message about an invalid one; null when
  // the help says enough.
  const char* expected = nullptr;
};

constexpr char kSizeExpected[] = "a size: digits with an optional unit k, m, g or t";

// ParseArguments finds entries by exact name. The functions capture nothing, so they convert to
// plain function pointers, and their result says whether the value is valid; the switches return
// the true they have just assigned. Some store a value before refusing it, which is enough because
// parsing stops at the first false. A new option needs its modes here, and text in `expected` if
// its range is not obvious.
const OptionSpec kOptionSpecs[] = {
    {"-p", true, kAllModes,
     [](Options* o, const std::string& v) {
       // The cut is at the first "=", so the value may hold more of them: "a=b=c" gives the name
       // "a" and the value "b=c". An empty value is accepted, an empty name is not. Repeated
       // options add up in the order given.
       const size_t equals = v.find('=');
       if (equals == 0 || equals == std::string::npos) return false;
       o->parameters.emplace_back(v.substr(0, equals), v.substr(equals + 1));
       return true;
     }},
    {"--name", true, kCommandMode | kRenderMode | kRunMode,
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
     [](Options* o, const std::string& v) { return ParseSource(v, &o->identity.source); },
     "CLIENT, BROWSER, PROCEDURE, SERVICE, SERVER or 0 to 4"},
    {"--repeat", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseCount(v, 1, kMaxRepeat, &o->repeat); },
     "1 to 1000000"},
    {"--threads", true, kCommandMode | kServeMode,
     [](Options* o, const std::string& v) { return ParseCount(v, 1, kMaxThreads, &o->threads); },
     "1 to 256"},
    {"--reload", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseCount(v, 0, kMaxReloads, &o->reloads); },
     "0 to 100000"},
    {"--settle", true, kCommandMode,
     [](Options* o, const std::string& v) { return ParseSeconds(v, kMaxSettleMs, &o->settle_ms); },
     "seconds from 0 to 3600, with at most three decimals"},
    {"--no-gc", false, kCommandMode,
     [](Options* o, const std::string&) { return o->no_gc = true; }},
    {"--in", true, kRenderMode,
     [](Options* o, const std::string& v) {
       o->has_input = true;
       o->input_path = v;
       return !v.empty();
     }},
    {"--max-in", true, kRenderMode,
     [](Options* o, const std::string& v) {
       // The limit is inclusive: 2147483647 passes, while "2g" is 2 * 2^30 = 2147483648, one byte
       // too many.
       return ParseSize(v, kLargestMaxInput, &o->max_input);
     },
     "a size of at most 2147483647 bytes (2g less one byte)"},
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
    {"--install-dir", true, kLocatingModes,
     [](Options* o, const std::string& v) { o->install_dir = v; return !v.empty(); }},
    {"--library", true, kLocatingModes,
     [](Options* o, const std::string& v) { o->library = v; return !v.empty(); }},
    {"--java-home", true, kLocatingModes,
     [](Options* o, const std::string& v) { o->java_home = v; return !v.empty(); }},
    {"--jvm", true, kLocatingModes,
     [](Options* o, const std::string& v) { o->jvm = v; return !v.empty(); }},
    {"--initial-heap", true, kVmModes,
     [](Options* o, const std::string& v) { return HeapArgument("-Xms", v, &o->initial_heap); },
     kSizeExpected},
    {"--max-heap", true, kVmModes,
     [](Options* o, const std::string& v) { return HeapArgument("-Xmx", v, &o->max_heap); },
     kSizeExpected},
    {"--vm-option", true, kVmModes,
     [](Options* o, const std::string& v) {
       // A double quote would end the token early in the library's option text.
       if (v.empty() || v.find('"') != std::string::npos) return false;
       o->vm_options.push_back(v);
       return true;
     }},
    {"--vm-options", true, kVmModes,
     [](Options* o, const std::string& v) {
       // Repeated --vm-options are joined with a space, so that the last token of one and the
       // first of the next do not run together.
       if (!o->vm_option_text.empty()) o->vm_option_text += ' ';
       o->vm_option_text += v;
       return true;
     }},
    {"--cds", true, kVmModes,
     [](Options* o, const std::string& v) {
       o->cds_file = v;
       return !v.empty() && v.find('"') == std::string::npos;
     },
     "a file name without double quotes"},
    {"--keep-attached", false, kVmModes,
     [](Options* o, const std::string&) { return o->keep_attached = true; }},
    {"--accounting", false, kVmModes,
     [](Options* o, const std::string&) { return o->accounting = true; }},
    {"--jfr", true, kVmModes,
     [](Options* o, const std::string& v) {
       // The recorder's option separates its settings with commas.
       if (v.empty() || v.find(',') != std::string::npos || v.find('"') != std::string::npos) {
         return false;
       }
       o->jfr_file = v;
       return true;
     },
     "a file name without commas or double quotes"},
    {"--stats", false, kVmModes,
     [](Options* o, const std::string&) {
       o->stats = Options::Stats::kOn;
       return true;
     }},
    {"--no-stats", false, kVmModes,
     [](Options* o, const std::string&) {
       o->stats = Options::Stats::kOff;
       return true;
     }},
    {"--trace-exceptions", false, kVmModes,
     [](Options* o, const std::string&) { return o->trace_exceptions = true; }},
    {"--verbose", false, kVmModes,
     [](Options* o, const std::string&) { return o->verbose = true; }},
    // `command`: only the summary; `serve`: no access log.
    {"--quiet", false, kCommandMode | kServeMode,
     [](Options* o, const std::string&) { return o->quiet = o->serve.quiet = true; }},
    // `serve`
    {"--port", true, kServeMode,
     [](Options* o, const std::string& v) { return ParseCount(v, 0, 65535, &o->serve.port); },
     "0 to 65535"},
    {"--bind", true, kServeMode,
     [](Options* o, const std::string& v) { o->serve.bind = v; return !v.empty(); }},
    {"--max-body", true, kServeMode,
     [](Options* o, const std::string& v) {
       return ParseSize(v, kLargestMaxInput, &o->serve.max_body);
     },
     "a size of at most 2147483647 bytes (2g less one byte)"},
    {"--max-header", true, kServeMode,
     [](Options* o, const std::string& v) {
       // ParseSize checks only an upper bound, here 16 * 2^20 bytes. The lower bound of 1024 is
       // tested on the stored result, so it has to come second.
       return ParseSize(v, int64_t{16} << 20, &o->serve.max_header) && o->serve.max_header >= 1024;
     },
     "a size from 1k to 16m"},
    {"--max-connections", true, kServeMode,
     [](Options* o, const std::string& v) {
       return ParseCount(v, 1, 100000, &o->serve.max_connections);
     },
     "1 to 100000"},
    {"--drain", true, kServeMode,
     [](Options* o, const std::string& v) { return ParseSeconds(v, kMaxSettleMs, &o->serve.drain_ms); },
     "seconds from 0 to 3600, with at most three decimals"},
    {"--no-watch", false, kServeMode,
     [](Options* o, const std::string&) { return !(o->serve.watch = false); }},
};

// Gives the word the user types for the mode, for use in messages; a value that is no single known
// mode gives an empty text.
const char* ModeName(Mode mode) {
  switch (mode) {
    case kCommandMode: return "command";
    case kRenderMode: return "render";
    case kRunMode: return "run";
    case kVersionMode: return "--version";
    case kCheckMode: return "check";
    case kServeMode: return "serve";
    default: return "";
  }
}

// The heap settings that the VM options must not carry: the library drops
// -Xms and -Xmx from its option text (in any case) and takes the heap from
// its own arguments; the -XX forms would bypass those.
struct HeapSetting {
  // Compared without regard to case; what follows it in a token is the size.
  const char* prefix;
  const char* tbhost_option;
};
constexpr HeapSetting kHeapSettings[] = {
    {"-Xms", "--initial-heap"},
    {"-Xmx", "--max-heap"},
    {"-XX:InitialHeapSize=", "--initial-heap"},
    {"-XX:MaxHeapSize=", "--max-heap"},
};

// Returns the matching entry of the static table, or null when the token does not set the heap.
// Callers skip the entry's prefix to get the size, so "-xmx2g" leads to the advice "--max-heap
// 2g".
const HeapSetting* HeapSettingOf(const std::string& token) {
  for (const HeapSetting& setting : kHeapSettings) {
    if (strncasecmp(token.c_str(), setting.prefix, strlen(setting.prefix)) == 0) return &setting;
  }
  return nullptr;
}

// A text shorter than the prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// What tbhost takes in place of an option of the java launcher, written as
// `argument`; "" for an option that the launcher does not know either.
std::string LauncherOptionHint(const std::string& argument) {
  for (const char* class_path : {"-cp", "-classpath", "--class-path", "--classpath"}) {
    if (argument == class_path || StartsWith(argument, (std::string(class_path) + "=").c_str())) {
      return "a service's classes come from its location and the jars beside it (put the jars "
             "it needs there); classes for every service come from the CLASSPATH environment "
             "variable";
    }
  }
  // Heap settings are tried before the general prefixes below, because "-Xmx2g" also begins with
  // "-X" and would get advice to use --vm-option, which CheckVmOptions then refuses.
  if (const HeapSetting* heap = HeapSettingOf(argument)) {
    return "write " + std::string(heap->tbhost_option) + " " +
           argument.substr(strlen(heap->prefix));
  }
  // A system property, or another option of the VM.
  for (const char* prefix : {"-D", "-X", "-verbose:", "-ea", "-da", "-esa", "-dsa", "-enable",
                             "-disable", "-javaagent:", "-agentlib:", "-agentpath:"}) {
    // The length test leaves out a bare "-D" or "-X", which carries no setting to pass on.
    if (StartsWith(argument, prefix) && argument.size() > 2) {
      const bool property = StartsWith(argument, "-D");
      return std::string(property ? "a system property is a VM option" : "a VM option") +
             ": write --vm-option " + argument;
    }
  }
  return std::string();
}

// The settings of a class data archive, which --cds makes itself.
constexpr const char* kArchiveSettings[] = {"-XX:SharedArchiveFile=", "-XX:ArchiveClassesAtExit="};

// Returns the first problem found, or a Failure with status kExitOk. Heap settings are refused in
// any case, archive settings only beside --cds, and the total is checked last.
Failure CheckVmOptions(const Options& options) {
  const std::vector<std::string> text_tokens = SplitOptionText(options.vm_option_text);
  // Keeps the two sources apart so that a message can name the option the token came from. The
  // entries hold references, so text_tokens must stay a named variable that outlives them.
  const struct {
    const char* from;
    const std::vector<std::string>& tokens;
  } sources[] = {{"--vm-option", options.vm_options}, {"--vm-options", text_tokens}};
  for (const auto& source : sources) {
    for (const std::string& token : source.tokens) {
      const HeapSetting* heap = HeapSettingOf(token);
      if (heap == nullptr) continue;
      return Usage(std::string(source.from) + " " + token +
                   " sets the heap, which the library takes only from its heap arguments: write " +
                   heap->tbhost_option + " " + token.substr(strlen(heap->prefix)));
    }
  }
  if (!options.cds_file.empty()) {
    for (const auto& source : sources) {
      for (const std::string& token : source.tokens) {
        for (const char* archive : kArchiveSettings) {
          if (token.compare(0, strlen(archive), archive) != 0) continue;
          return Usage(std::string(source.from) + " " + token +
                       " names a class data archive, which --cds chooses itself");
        }
      }
    }
  }
  // Counts tokens, not options typed: two --vm-option, a --vm-options text of three tokens, --cds
  // and --accounting make 2 + 3 + 1 + 1 = 7. The heap arguments are left out, since they do not
  // travel in the option text. A new switch that adds a VM option must be counted here too.
  const size_t count = options.vm_options.size() + text_tokens.size() +
                       (options.keep_attached ? 1 : 0) + (options.cds_file.empty() ? 0 : 1) +
                       (options.accounting ? 1 : 0) + (options.jfr_file.empty() ? 0 : 1);
  if (count > kMaxVmOptions) {
    // The message lists only those switches that added to the count, so the user sees where the
    // extra ones come from.
    return Usage(std::to_string(count) + " VM options given (--vm-option, --vm-options" +
                 (options.keep_attached ? ", --keep-attached" : "") +
                 (options.cds_file.empty() ? "" : ", --cds") +
                 (options.accounting ? ", --accounting" : "") +
                 (options.jfr_file.empty() ? "" : ", --jfr") + "); the library takes " +
                 std::to_string(kMaxVmOptions) + " at most");
  }
  return {};
}

}  // namespace

Failure Usage(const std::string& message) {
  return {kExitUsage, message + " (see tbhost --help)"};
}

bool ParseSize(const std::string& text, int64_t max, int64_t* bytes) {
  int64_t value = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Tested before the multiplication, so that value * 10 + 9 still fits; signed overflow would
    // be undefined.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (text[at] - '0');
  }
  // A unit without digits, such as "m", is not a size, and neither is an empty text.
  if (at == 0) return false;
  int shift = 0;
  if (at < text.size()) {
    switch (text[at]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: return false;
    }
    // The unit must be the last character, so "64mb" is refused.
    if (at + 1 != text.size()) return false;
  }
  // Compares against the limit shifted down instead of shifting the value up first, which could
  // overflow. With "g" the value may be at most INT64_MAX / 2^30, rounded down.
  if (value > (INT64_MAX >> shift)) return false;
  value <<= shift;
  if (value > max) return false;
  *bytes = value;
  return true;
}

// A quote counts only at the start of a token. The text -Da=1 "-Db=x y" gives -Da=1 and -Db=x y,
// but -Db="x y" is split at its space into -Db="x and y".
std::vector<std::string> SplitOptionText(const std::string& text) {
  std::vector<std::string> tokens;
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') break;
    const char* begin;
    const char* end;
    if (*cursor == '"') {
      begin = ++cursor;
      // The first look at end[-1] below reads the opening quote, so it stays inside the text. A
      // backslash before an inner quote keeps the token going and remains part of it.
      end = begin;
      while (*end != '\0' && !(*end == '"' && end[-1] != '\\')) ++end;
      cursor = *end == '\0' ? end : end + 1;
    } else {
      begin = cursor;
      end = strchr(begin, ' ');
      if (end == nullptr) end = begin + strlen(begin);
      cursor = *end == '\0' ? end : end + 1;
    }
    // An empty pair of quotes yields no token.
    if (end != begin) tokens.emplace_back(begin, end);
  }
  return tokens;
}

// Joins the parts with single spaces in a form that SplitOptionText can take apart again. The heap
// arguments and the archive of --cds are not in this text.
std::string VmOptionText(const Options& options) {
  std::string text;
  auto add = [&text](const std::string& token, bool quote) {
    if (!text.empty()) text += ' ';
    if (quote) text += '"';
    text += token;
    if (quote) text += '"';
  };
  for (const std::string& option : options.vm_options) {
    // The quotes go around the whole token, as the splitter knows them only at a token's start.
    // The value itself can hold no double quote, since --vm-option refuses one.
    add(option, option.find(' ') != std::string::npos);
  }
  // Added as it stands: it may hold several tokens with quotes of their own, and another pair
  // around them would make them one.
  if (!options.vm_option_text.empty()) add(options.vm_option_text, false);
  if (options.keep_attached) add(kKeepAttachedOption, false);
  if (options.accounting) add(kAccountingOption, false);
  if (!options.jfr_file.empty()) {
    // A file name with a space needs the whole option quoted, or the splitter would cut the name
    // in two.
    const std::string recording = kRecordingOption + options.jfr_file;
    add(recording, recording.find(' ') != std::string::npos);
  }
  return text;
}

bool StatsWanted(const Options& options) {
  // An explicit --stats or --no-stats decides in whatever mode it was given, and --stats wins over
  // --quiet.
  if (options.stats != Options::Stats::kDefault) return options.stats == Options::Stats::kOn;
  // --quiet keeps to the summary and the first failure.
  return options.mode == kCommandMode && options.repeat > 1 && !options.quiet;
}

std::vector<std::string> VmOptionList(const Options& options) {
  std::vector<std::string> list;
  if (!options.initial_heap.empty()) list.push_back(options.initial_heap);
  if (!options.max_heap.empty()) list.push_back(options.max_heap);
  // Building the text and splitting it again yields the tokens without their added quotes. The
  // temporary vector lives until the loop ends, so its strings can be moved out.
  for (std::string& token : SplitOptionText(VmOptionText(options))) {
    list.push_back(std::move(token));
  }
  return list;
}

int SettleMilliseconds(const Options& options) {
  // 0 is a valid --settle and means no wait, so only a negative value stands for "not given".
  if (options.settle_ms >= 0) return options.settle_ms;
  constexpr char kGraceOption[] = "-Dtbjava.leftoverGraceMillis=";
  constexpr int kDefaultGraceMs = 2000;
  constexpr int kLeakCheckMs = 2000;
  int grace = kDefaultGraceMs;
  for (const std::string& token : VmOptionList(options)) {
    if (token.compare(0, strlen(kGraceOption), kGraceOption) != 0) continue;
    // The last one counts, as for the VM; one that does not parse leaves it.
    ParseCount(token.substr(strlen(kGraceOption)), 0, kMaxSettleMs - kLeakCheckMs, &grace);
  }
  // Without the property this is 2000 + 2000 = 4000 ms; a grace of 5000 makes it 7000. The limit
  // given to ParseCount above is lower by kLeakCheckMs, so the sum stays within kMaxSettleMs.
  return grace + kLeakCheckMs;
}

Failure ParseArguments(int argc, char** argv, Options* options) {
  // The search for help runs before any check, so a command line with errors in it still gets the
  // help.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      options->help = true;
      return {};
    }
  }
  if (argc < 2) return Usage("no command given");
  const std::string mode = argv[1];
  // `serve` sets threads to 0 here, before its options are read, so that a later --threads
  // replaces the 0.
  if (mode == "command") options->mode = kCommandMode;
  else if (mode == "render") options->mode = kRenderMode;
  else if (mode == "run") options->mode = kRunMode;
  else if (mode == "check") options->mode = kCheckMode;
  else if (mode == "serve") options->mode = kServeMode, options->threads = 0;
  else if (mode == "--version") options->mode = kVersionMode;
  else return Usage("unknown command " + mode);

  bool has_target = false;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    // A lone "-" or an empty argument counts as the target, not as an option. There can be one
    // target, before, between or after the options.
    if (argument.size() < 2 || argument[0] != '-') {
      if (has_target || options->mode == kVersionMode) {
        return Usage("unexpected argument " + argument);
      }
      options->target = argument;
      has_target = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    const size_t equals = argument.find('=');
    // Only options with two dashes take "=VALUE", cut at the first "=": "--vm-option=-Da=1" gives
    // the value "-Da=1". For -p the value is the next argument.
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      inline_value = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : kOptionSpecs) {
      if (argument == candidate.name) spec = &candidate;
    }
    if (spec == nullptr) {
      if (argument == "--version") return Usage("--version comes alone, before any option");
      // Uses argv[i], not `argument`, which may have lost its "=VALUE" above; the advice repeats
      // the option in full.
      const std::string hint = LauncherOptionHint(argv[i]);
      return Usage("unknown option " + argument + (hint.empty() ? "" : ": " + hint));
    }
    // The mode is checked before a value is fetched, so an option of another mode is reported as
    // such even when its value is absent.
    if ((spec->modes & options->mode) == 0) {
      return Usage("option " + argument + " is not for `" + ModeName(options->mode) + "`");
    }
    if (spec->takes_value && !inline_value) {
      if (i + 1 >= argc) return Usage("option " + argument + " needs a value");
      // The next argument is taken even if it begins with a dash, as "--vm-option -Da=1" needs.
      // Advancing i keeps it from being read as an option of its own.
      value = argv[++i];
    } else if (!spec->takes_value && inline_value) {
      return Usage("option " + argument + " takes no value");
    }
    if (!spec->apply(options, value)) {
      std::string message = "bad value for " + argument + ": \"" + value + "\"";
      if (spec->expected != nullptr) message += std::string(" (expected ") + spec->expected + ")";
      return Usage(message);
    }
  }
  // --version needs no target and starts no VM, so the remaining checks do not apply.
  if (options->mode == kVersionMode) return {};
  if (!has_target) {
    return Usage(std::string("`") + ModeName(options->mode) + "` needs " +
                 (options->mode == kRunMode     ? "a METHOD_SPEC"
                  : options->mode == kServeMode ? "a DIR of services"
                                                : "a SERVICE_PATH"));
  }
  // Has to wait until all options are read: --cds may follow the --vm-option it conflicts with.
  return CheckVmOptions(*options);
}

}  // namespace tbhost
