/*
 * Answers the calls that come in through the host objects. Texts asked for through a caller's
 * buffer leave through FetchText, while errors, headers and command lines leave through AddEvent
 * as readable lines. HostCommand and HostInterface share the parameter and error lookups, but each
 * owns a HostCommandRunner and so has its own last output. HostRenderer stands apart: it hands out
 * pointers into its own strings, keeps what the render stores in it and sends no events.
 */
#include "host/host_objects.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <new>

namespace tbhost {

namespace {

constexpr const char kCommandField[] = "TB_CMD";
constexpr const char kCommandPrefix[] = "COMMAND:";
constexpr const char kGetLastOutput[] = "GET_LAST_OUTPUT_BUFFER";
constexpr const char kReportException[] = "REPORT_EXCEPTION";

// Turns null into an empty text, since building a std::string from a null pointer is undefined.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Sends "PREFIX" + text as one event; the continuation lines of a text with
// line breaks are indented under the first.
void AddEvent(EventSink* events, const char* prefix, const std::string& text) {
  // The prefix "error: " has 7 characters, so the text "a\nb" becomes "error: a", then a line of 7
  // spaces and "b". Carriage returns are dropped, which makes CR LF a single break.
  const size_t indent = strlen(prefix);
  std::string lines = prefix;
  lines.reserve(indent + text.size() + 1);
  for (char c : text) {
    if (c == '\n') {
      lines.push_back('\n');
      lines.append(indent, ' ');
    } else if (c != '\r') {
      lines.push_back(c);
    }
  }
  lines.push_back('\n');
  events->Event(lines);
}

// With duplicate names the first entry wins. The result points into the list and holds only while
// the list is unchanged.
const std::string* FindParameter(const Parameters& parameters, const char* name) {
  if (name == nullptr) return nullptr;
  for (const auto& entry : parameters) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

// A missing parameter fetches the same empty text as one with an empty value; callers tell them
// apart with ParameterExist.
bool FetchParameter(const Parameters& parameters, const char* name, char* buffer, int size,
                    int* needed) {
  const std::string* value = FindParameter(parameters, name);
  return FetchText(value != nullptr ? *value : std::string(), buffer, size, needed);
}

bool FetchParameterName(const Parameters& parameters, int index, char* buffer, int size,
                        int* needed) {
  // The sign is tested before the cast, which would turn -1 into a huge index. An index out of
  // range fetches an empty name and still reports success.
  const bool valid = index >= 0 && static_cast<size_t>(index) < parameters.size();
  return FetchText(valid ? parameters[index].first : std::string(), buffer, size, needed);
}

// Looked up on the first call and kept for the life of the process, so a later change of the host
// name is not seen. A failed lookup is kept as an empty name.
const std::string& MachineName() {
  static const std::string name = [] {
    char buffer[256] = "";
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) buffer[0] = '\0';
    // A name that was cut to fit may come back without its NUL, so one is set at the end.
    buffer[sizeof(buffer) - 1] = '\0';
    return std::string(buffer);
  }();
  return name;
}

const std::string& MachineUser() {
  static const std::string user = [] {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both
    // tests are needed. The numeric id stands in for the name in that case.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
      // The name is copied because pw_name points into the local buffer.
      return std::string(found->pw_name);
    }
    return std::to_string(geteuid());
  }();
  return user;
}

// The error field `name` of the last error set, from a table of names.
const std::string* ErrorField(const char* name,
                              std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  if (name == nullptr) return nullptr;
  // Upper-casing lets "text" find "TEXT"; the names in the table must therefore be upper case
  // themselves.
  const std::string wanted = Upper(name);
  for (const auto& field : fields) {
    if (wanted == field.first) return field.second;
  }
  return nullptr;
}

// " (code 3, detail)" with the empty parts left out.
std::string ErrorDetails(int code, std::initializer_list<const char*> texts) {
  std::string details = " (code " + std::to_string(code);
  for (const char* text : texts) {
    if (text != nullptr && *text != '\0') {
      details += ", ";
      details += text;
    }
  }
  details += ")";
  return details;
}

}  // namespace

bool FetchText(const std::string& value, char* buffer, int size, int* needed) {
  // The length is stored even when nothing is copied, so a caller can ask with a null buffer,
  // allocate length + 1 bytes and fetch again. Lengths beyond an int are reported as INT_MAX.
  if (needed != nullptr) *needed = value.size() > INT_MAX ? INT_MAX : static_cast<int>(value.size());
  // The strict comparison leaves room for the NUL: "abc" needs size 4, and with size 3 the buffer
  // stays untouched although the result is true. size > 0 comes before the cast, which would make
  // a negative size huge.
  if (buffer != nullptr && size > 0 && value.size() < static_cast<size_t>(size)) {
    memcpy(buffer, value.c_str(), value.size() + 1);
  }
  return true;
}

// In "TB_CMD=|COMMAND:ECHO| TEXT=|a|b|" the first value closes at index 20 and the next name
// starts at 22. The bar at 29 is followed by "b" and so belongs to the value; the one at 31 ends
// the line, which gives TEXT the value "a|b".
Parameters SplitCommandFields(const std::string& line) {
  Parameters fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t open = line.find("=|", pos);
    // A field without a name ends the scan too; the fields read before it are kept.
    if (open == std::string::npos || open == pos) break;
    // The value ends at the first "|" that ends the line or precedes a space.
    size_t close = line.find('|', open + 2);
    while (close != std::string::npos && close + 1 < line.size() && line[close + 1] != ' ') {
      close = line.find('|', close + 1);
    }
    if (close == std::string::npos) break;
    fields.emplace_back(line.substr(pos, open - pos), line.substr(open + 2, close - open - 2));
    // Steps over the bar and the space after it. Behind the last field pos lands one past the
    // line's size, which ends the loop.
    pos = close + 2;
  }
  return fields;
}

namespace {

// A host command line read as its command word and fields. `word` is
// upper-cased; it is empty when the line names no command.
struct CommandLine {
  std::string word;
  Parameters fields;       // the TB_CMD form: all fields, TB_CMD first
  std::string argument;    // the bare form: the text after the word
  bool bare = false;
};

CommandLine ReadCommandLine(const std::string& line) {
  CommandLine read;
  read.fields = SplitCommandFields(line);
  // The field must come first and its name must match in case; otherwise the whole line is read in
  // the bare form.
  if (!read.fields.empty() && read.fields[0].first == kCommandField) {
    const std::string& value = read.fields[0].second;
    // Without the prefix the word stays empty, which matches no command, so Run refuses the line.
    if (value.compare(0, strlen(kCommandPrefix), kCommandPrefix) == 0) {
      read.word = Upper(value.substr(strlen(kCommandPrefix)));
    }
    return read;
  }
  read.bare = true;
  // "echo a b" gives the word "ECHO" and the argument "a b". Without a space, npos makes the whole
  // line the word.
  const size_t space = line.find(' ');
  read.word = Upper(line.substr(0, space));
  if (space != std::string::npos) read.argument = line.substr(space + 1);
  return read;
}

// Starts at 1 to pass over TB_CMD itself. Names are matched in their exact case.
const std::string* FindField(const Parameters& fields, const char* name) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].first == name) return &fields[i].second;
  }
  return nullptr;
}

// The output of an ECHO or PARAMS line; false for any other line.
bool Answer(const CommandLine& read, const Parameters& parameters, std::string* output) {
  if (read.word == "ECHO") {
    if (read.bare) {
      *output = read.argument;
    } else {
      const std::string* text = FindField(read.fields, "TEXT");
      *output = text != nullptr ? *text : std::string();
    }
    return true;
  }
  // The bare "PARAMS x" is refused. In the TB_CMD form argument stays empty, so further fields are
  // ignored.
  if (read.word == "PARAMS" && read.argument.empty()) {
    output->clear();
    for (const auto& parameter : parameters) {
      // Each entry adds at least its "=", so the output is empty only before the first one and the
      // line feeds fall between entries.
      if (!output->empty()) output->push_back('\n');
      *output += parameter.first + "=" + parameter.second;
    }
    return true;
  }
  return false;
}

}  // namespace

bool HostCommandRunner::Run(const char* line, char* buffer, int size, int* needed) {
  const std::string text = Text(line);
  const CommandLine read = ReadCommandLine(text);
  // Only the TB_CMD form is taken here and for REPORT_EXCEPTION; the bare words go on to Answer,
  // which refuses them.
  if (!read.bare && read.word == kGetLastOutput) {
    return FetchText(last_output_, buffer, size, needed);
  }
  if (!read.bare && read.word == kReportException) {
    const std::string* message = FindField(read.fields, "MESSAGE");
    // Without a MESSAGE field the whole line is reported, so the report is not lost.
    AddEvent(events_, "exception report: ", message != nullptr ? *message : text);
    // A report has no output and keeps the last output as it is.
    return FetchText(std::string(), buffer, size, needed);
  }
  AddEvent(events_, "host command: ", text);
  std::string output;
  // A refusal leaves buffer, needed and the last output untouched.
  if (!Answer(read, *parameters_, &output)) {
    AddEvent(events_, "  -> ", "refused");
    return false;
  }
  AddEvent(events_, "  -> ", output);
  // Stored before the fetch, so a caller whose buffer was too small can get the text with
  // GET_LAST_OUTPUT_BUFFER instead of running the command again.
  last_output_ = std::move(output);
  return FetchText(last_output_, buffer, size, needed);
}

HostCommand::HostCommand(const CommandIdentity& identity, const Parameters* parameters,
                         std::string session_id, EventSink* events)
    : identity_(identity),
      parameters_(parameters),
      session_id_(std::move(session_id)),
      events_(events),
      runner_(parameters, events) {}

// The code is kept as text because GetError hands out texts. SetError("bad", 3, "x") sends "error:
// bad (code 3, x)"; a null or empty detail is left out.
void HostCommand::SetError(const char* text, int code, const char* detail) {
  error_text_ = Text(text);
  error_code_ = std::to_string(code);
  error_detail_ = Text(detail);
  AddEvent(events_, "error: ", error_text_ + ErrorDetails(code, {detail}));
}

bool HostCommand::Command(const char* line, char* buffer, int size, int* needed) {
  return runner_.Run(line, buffer, size, needed);
}

bool HostCommand::GetSessionId(char* buffer, int size, int* needed) {
  return FetchText(session_id_, buffer, size, needed);
}

bool HostCommand::GetClass(char* buffer, int size, int* needed) {
  return FetchText(identity_.command_class, buffer, size, needed);
}

bool HostCommand::GetCommand(char* buffer, int size, int* needed) {
  return FetchText(identity_.command, buffer, size, needed);
}

// The containers and the language have no value here: the fetch succeeds with an empty text and a
// length of 0.
bool HostCommand::GetInContainer(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostCommand::GetOutContainer(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostCommand::GetLanguage(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostCommand::GetMachineName(char* buffer, int size, int* needed) {
  return FetchText(MachineName(), buffer, size, needed);
}

bool HostCommand::GetMachineUser(char* buffer, int size, int* needed) {
  return FetchText(MachineUser(), buffer, size, needed);
}

// The table points at the members, so it gives their present values; before the first error CODE
// is empty, not "0". A null or unknown name fetches an empty text.
bool HostCommand::GetError(const char* name, char* buffer, int size, int* needed) {
  const std::string* field = ErrorField(
      name, {{"TEXT", &error_text_}, {"CODE", &error_code_}, {"DETAIL", &error_detail_}});
  return FetchText(field != nullptr ? *field : std::string(), buffer, size, needed);
}

int HostCommand::GetNumParameters() { return static_cast<int>(parameters_->size()); }

int HostCommand::GetSource() { return identity_.source; }

bool HostCommand::ParameterExist(const char* name) {
  return FindParameter(*parameters_, name) != nullptr;
}

bool HostCommand::GetParameter(const char* name, char* buffer, int size, int* needed) {
  return FetchParameter(*parameters_, name, buffer, size, needed);
}

bool HostCommand::GetParameterName(int index, char* buffer, int size, int* needed) {
  return FetchParameterName(*parameters_, index, buffer, size, needed);
}

// The header is only reported as an event; the object does not keep it.
void HostCommand::AddHttpHeader(const char* name, const char* value) {
  AddEvent(events_, "header: ", Text(name) + ": " + Text(value));
}

bool HostCommand::IsCommand(const char* cls, const char* command, int source) {
  // The null tests must come first, since comparing a std::string with a null pointer is
  // undefined.
  return cls != nullptr && command != nullptr && identity_.command_class == cls &&
         identity_.command == command && identity_.source == source;
}

HostInterface::HostInterface(std::string service, const Parameters* parameters,
                             std::string session_id, EventSink* events)
    : service_(std::move(service)),
      parameters_(parameters),
      session_id_(std::move(session_id)),
      events_(events),
      runner_(parameters, events) {}

// Clears the other fields so that GetError does not mix this text with the detail, code or extra
// of an earlier SetErrorEx.
void HostInterface::SetError(const char* text) {
  error_text_ = Text(text);
  error_detail_.clear();
  error_code_.clear();
  error_extra_.clear();
  AddEvent(events_, "error: ", error_text_);
}

void HostInterface::SetErrorEx(const char* text, const char* detail, int code, const char* extra) {
  error_text_ = Text(text);
  error_detail_ = Text(detail);
  error_code_ = std::to_string(code);
  error_extra_ = Text(extra);
  AddEvent(events_, "error: ", error_text_ + ErrorDetails(code, {detail, extra}));
}

bool HostInterface::Command(const char* line, char* buffer, int size, int* needed) {
  return runner_.Run(line, buffer, size, needed);
}

bool HostInterface::GetSessionId(char* buffer, int size, int* needed) {
  return FetchText(session_id_, buffer, size, needed);
}

bool HostInterface::GetService(char* buffer, int size, int* needed) {
  return FetchText(service_, buffer, size, needed);
}

// As in the four methods that follow, there is no value to give, and the fetch still succeeds with
// an empty text.
bool HostInterface::GetClass(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostInterface::GetCommand(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostInterface::GetInContainer(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostInterface::GetOutContainer(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostInterface::GetLanguage(char* buffer, int size, int* needed) {
  return FetchText(std::string(), buffer, size, needed);
}

bool HostInterface::GetError(const char* name, char* buffer, int size, int* needed) {
  const std::string* field = ErrorField(name, {{"TEXT", &error_text_},
                                               {"DETAIL", &error_detail_},
                                               {"CODE", &error_code_},
                                               {"EXTRA", &error_extra_}});
  return FetchText(field != nullptr ? *field : std::string(), buffer, size, needed);
}

int HostInterface::GetNumParameters() { return static_cast<int>(parameters_->size()); }

int HostInterface::GetSource() { return 0; }

bool HostInterface::ParameterExist(const char* name) {
  return FindParameter(*parameters_, name) != nullptr;
}

bool HostInterface::GetParameter(const char* name, char* buffer, int size, int* needed) {
  return FetchParameter(*parameters_, name, buffer, size, needed);
}

bool HostInterface::GetParameterName(int index, char* buffer, int size, int* needed) {
  return FetchParameterName(*parameters_, index, buffer, size, needed);
}

HostRenderer::HostRenderer(std::string input, std::string first, std::string second,
                           std::string third, std::string fourth)
    : input_(std::move(input)),
      texts_{std::move(first), std::move(second), std::move(third), std::move(fourth)} {}

// The bytes may include NULs, so they must be read with GetInputSize. The pointer holds as long as
// the object, since input_ does not change after construction.
const char* HostRenderer::GetInputBuffer() { return input_.data(); }

int HostRenderer::GetInputSize() { return static_cast<int>(input_.size()); }

const char* HostRenderer::GetFirstText() { return texts_[0].c_str(); }

const char* HostRenderer::GetSecondText() { return texts_[1].c_str(); }

const char* HostRenderer::GetThirdText() { return texts_[2].c_str(); }

const char* HostRenderer::GetFourthText() { return texts_[3].c_str(); }

// Each successful call replaces the earlier output, so a pointer from a previous call must no
// longer be used. The bytes start as zeros, and those the caller does not fill stay so in
// output().
char* HostRenderer::AllocOutputBuffer(int64_t size) {
  // The sign is tested before the cast. The max_size test is needed because assign would throw
  // length_error there, which the catch below does not take.
  if (size < 0 || static_cast<uint64_t>(size) > output_.max_size()) return nullptr;
  try {
    output_.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Set for size 0 as well: the output is then empty but present, and the pointer returned is not
  // null.
  has_output_ = true;
  return &output_[0];
}

void HostRenderer::SetError(const char* text) { error_ = Text(text); }

void HostRenderer::SetContentType(const char* type) {
  content_type_ = Text(type);
  // Tells a type set to an empty text from one that was never set.
  has_content_type_ = true;
}

// The pointer holds until the next SetContentType; before the first one it points to an empty
// text.
const char* HostRenderer::GetContentType() { return content_type_.c_str(); }

void HostRenderer::BeginRender() {}

}  // namespace tbhost
