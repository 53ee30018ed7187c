// Host objects for the tests: they record every call the library makes and
// answer as told, and count how many of them are alive.

#ifndef TBJAVA_TESTS_TEST_HOST_H_
#define TBJAVA_TESTS_TEST_HOST_H_

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tbjava/tbjava.h"

namespace tbtest {

// What both test hosts share: the recorded calls, the texts they answer,
// the operations that throw, and the host command behaviour.
class HostScript {
 public:
  HostScript() { ++live_; }
  HostScript(const HostScript&) = delete;
  HostScript& operator=(const HostScript&) = delete;
  ~HostScript() { --live_; }

  // Alive host objects of either kind, for leak checks.
  static int Live() { return live_; }

  // Calls in order, as "Operation" or "Operation(argument,...)".
  std::vector<std::string> calls;
  // Answers of the fetch operations, by operation name ("GetSessionId").
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::map<std::string, std::string> errors;  // GetError answers by name
  int source = 4;
  // Operations that throw std::runtime_error, or an int when in `throw_int`,
  // or std::bad_alloc when in `throw_bad_alloc`.
  std::set<std::string> throw_on;
  std::set<std::string> throw_int;
  std::set<std::string> throw_bad_alloc;
  // Fetch operations that announce a text of INT_MAX bytes and write none:
  // "GetSessionId", or for one name "GetParameter(x)".
  std::set<std::string> oversized;
  // Host command lines: answered by `run_command` when set (true = done,
  // with *output), else done with the line itself as output.
  std::function<bool(const std::string& line, std::string* output)> run_command;
  // The output of the last command that ran, for GET_LAST_OUTPUT_BUFFER.
  std::string last_output;

  // Commands received, lines only.
  std::vector<std::string> CommandLines() const {
    std::vector<std::string> lines;
    for (const std::string& call : calls) {
      if (call.compare(0, 8, "Command(") == 0) lines.push_back(call.substr(8, call.rfind(',') - 8));
    }
    return lines;
  }

 protected:
  void Enter(const std::string& call, const char* operation) {
    calls.push_back(call);
    if (throw_on.count(operation)) throw std::runtime_error(std::string("thrown by ") + operation);
    if (throw_int.count(operation)) throw 7;
    if (throw_bad_alloc.count(operation)) throw std::bad_alloc();
  }
  // The answer of the fetch `operation` (of `name`), unless it is oversized.
  bool Deliver(const char* operation, const std::string& value, char* buffer, int size,
               int* needed, const char* name = nullptr) const {
    if (!oversized.count(operation) &&
        (name == nullptr || !oversized.count(std::string(operation) + "(" + name + ")"))) {
      return Fetch(value, buffer, size, needed);
    }
    if (needed != nullptr) *needed = INT_MAX;
    return true;
  }
  static bool Fetch(const std::string& value, char* buffer, int size, int* needed) {
    if (needed != nullptr) *needed = static_cast<int>(value.size());
    if (buffer != nullptr && static_cast<int>(value.size()) < size) {
      memcpy(buffer, value.c_str(), value.size() + 1);
    }
    return true;
  }
  bool FetchNamed(const char* operation, char* buffer, int size, int* needed) {
    Enter(std::string(operation) + "(" + std::to_string(size) + ")", operation);
    auto found = texts.find(operation);
    return Deliver(operation, found == texts.end() ? "" : found->second, buffer, size, needed);
  }
  bool DoCommand(const char* line, char* buffer, int size, int* needed) {
    Enter(std::string("Command(") + (line ? line : "<null>") + "," + std::to_string(size) + ")",
          "Command");
    const std::string text = line ? line : "";
    if (text == "TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|") return Fetch(last_output, buffer, size, needed);
    if (text.compare(0, 33, "TB_CMD=|COMMAND:REPORT_EXCEPTION|") == 0) return true;
    std::string output = text;
    if (run_command && !run_command(text, &output)) return false;
    last_output = output;
    return Fetch(output, buffer, size, needed);
  }
  std::string Parameter(const char* name) const {
    for (const auto& entry : parameters) {
      if (entry.first == name) return entry.second;
    }
    return "";
  }
  bool HasParameter(const char* name) const {
    for (const auto& entry : parameters) {
      if (entry.first == name) return true;
    }
    return false;
  }
  std::string ParameterName(int index) const {
    return index >= 0 && index < static_cast<int>(parameters.size()) ? parameters[index].first : "";
  }

 private:
  static inline std::atomic<int> live_{0};
};

inline std::string Show(const char* text) { return text ? std::string(text) : "<null>"; }

// The operations that both host interfaces share, answered from the script.
template <typename Interface>
class ScriptedHost : public Interface, public HostScript {
 public:
  bool Command(const char* line, char* buffer, int size, int* needed) override {
    return DoCommand(line, buffer, size, needed);
  }
  bool GetSessionId(char* b, int s, int* n) override { return FetchNamed("GetSessionId", b, s, n); }
  bool GetClass(char* b, int s, int* n) override { return FetchNamed("GetClass", b, s, n); }
  bool GetCommand(char* b, int s, int* n) override { return FetchNamed("GetCommand", b, s, n); }
  bool GetInContainer(char* b, int s, int* n) override { return FetchNamed("GetInContainer", b, s, n); }
  bool GetOutContainer(char* b, int s, int* n) override {
    return FetchNamed("GetOutContainer", b, s, n);
  }
  bool GetLanguage(char* b, int s, int* n) override { return FetchNamed("GetLanguage", b, s, n); }
  bool GetError(const char* name, char* b, int s, int* n) override {
    Enter("GetError(" + Show(name) + "," + std::to_string(s) + ")", "GetError");
    return Deliver("GetError", errors[name ? name : ""], b, s, n);
  }
  int GetNumParameters() override {
    Enter("GetNumParameters", "GetNumParameters");
    return static_cast<int>(parameters.size());
  }
  int GetSource() override {
    Enter("GetSource", "GetSource");
    return source;
  }
  bool ParameterExist(const char* name) override {
    Enter("ParameterExist(" + Show(name) + ")", "ParameterExist");
    return HasParameter(name);
  }
  bool GetParameter(const char* name, char* b, int s, int* n) override {
    Enter("GetParameter(" + Show(name) + "," + std::to_string(s) + ")", "GetParameter");
    return Deliver("GetParameter", Parameter(name), b, s, n, name);
  }
  bool GetParameterName(int index, char* b, int s, int* n) override {
    Enter("GetParameterName(" + std::to_string(index) + "," + std::to_string(s) + ")",
          "GetParameterName");
    return Deliver("GetParameterName", ParameterName(index), b, s, n);
  }
};

class TestCommand : public ScriptedHost<TbServiceCommand> {
 public:
  // The command that IsCommand answers true for: class, command, source.
  std::string command_class, command_name;
  int command_source = 4;

  void SetError(const char* text, int code, const char* detail) override {
    Enter("SetError(" + Show(text) + "," + std::to_string(code) + "," + Show(detail) + ")",
          "SetError");
  }
  bool GetMachineName(char* b, int s, int* n) override { return FetchNamed("GetMachineName", b, s, n); }
  bool GetMachineUser(char* b, int s, int* n) override { return FetchNamed("GetMachineUser", b, s, n); }
  void AddHttpHeader(const char* name, const char* value) override {
    Enter("AddHttpHeader(" + Show(name) + "," + Show(value) + ")", "AddHttpHeader");
  }
  bool IsCommand(const char* cls, const char* command, int source_number) override {
    Enter("IsCommand(" + Show(cls) + "," + Show(command) + "," + std::to_string(source_number) + ")",
          "IsCommand");
    return cls != nullptr && command != nullptr && command_class == cls &&
           command_name == command && command_source == source_number;
  }
};

class TestInterface : public ScriptedHost<TbServiceInterface> {
 public:
  void SetError(const char* text) override { Enter("SetError(" + Show(text) + ")", "SetError"); }
  void SetErrorEx(const char* text, const char* detail, int code, const char* extra) override {
    Enter("SetErrorEx(" + Show(text) + "," + Show(detail) + "," + std::to_string(code) + "," +
              Show(extra) + ")",
          "SetErrorEx");
  }
  bool GetService(char* b, int s, int* n) override { return FetchNamed("GetService", b, s, n); }
};

// A renderer over an input and four texts that records what it is asked.
class TestRenderer : public TbRendererInt {
 public:
  std::string input;
  std::string texts[4];  // first to fourth
  std::vector<std::string> calls;
  std::string error = "<unset>";
  std::string content_type = "<unset>";
  bool refuse_output_buffer = false;

  const char* GetInputBuffer() override {
    calls.push_back("GetInputBuffer");
    return input.data();
  }
  int GetInputSize() override {
    calls.push_back("GetInputSize");
    return static_cast<int>(input.size());
  }
  const char* GetFourthText() override { return Text(3, "GetFourthText"); }
  const char* GetFirstText() override { return Text(0, "GetFirstText"); }
  char* AllocOutputBuffer(int64_t size) override {
    calls.push_back("AllocOutputBuffer(" + std::to_string(size) + ")");
    if (refuse_output_buffer) return nullptr;
    buffer_.assign(static_cast<size_t>(size), '\0');
    return &buffer_[0];
  }
  const char* GetSecondText() override { return Text(1, "GetSecondText"); }
  const char* GetThirdText() override { return Text(2, "GetThirdText"); }
  void SetError(const char* text) override {
    calls.push_back("SetError(" + std::string(text) + ")");
    error = text;
  }
  void SetContentType(const char* type) override {
    calls.push_back("SetContentType(" + std::string(type) + ")");
    content_type = type;
  }
  const char* GetContentType() override { return content_type.c_str(); }
  void BeginRender() override {
    calls.push_back("BeginRender");
  }

  // What AllocOutputBuffer handed out, as the library filled it.
  std::string Output() const { return buffer_; }
  bool Called(const std::string& call) const {
    for (const std::string& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

 private:
  const char* Text(int index, const char* name) {
    calls.push_back(name);
    return texts[index].c_str();
  }
  std::string buffer_;
};

// Whether `host` recorded the call `call` ("Operation(arguments)").
inline bool Has(const HostScript& host, const std::string& call) {
  for (const std::string& c : host.calls) {
    if (c == call) return true;
  }
  return false;
}

// A command object for `service`: a system command when `system` is
// "TB_INIT_SERVICE" or "TB_EXIT_SERVICE", else an ordinary command.
struct ServiceCall : TestCommand {
  explicit ServiceCall(const std::string& service, const std::string& system = "",
                       const std::string& path = "") {
    parameters = {{"TB_JAVA_SERVICE_NAME", service}};
    if (!path.empty()) parameters.push_back({"TB_JAVA_SERVICE_PATH", path});
    if (!system.empty()) {
      command_class = "SYSTEM";
      command_name = system;
      command_source = 4;
    }
  }
  ServiceCall& With(const std::string& name, const std::string& value = "") {
    parameters.push_back({name, value});
    return *this;
  }
  int Send() { return TbsCommand(this); }
};

inline int InitService(const std::string& service, const std::string& path) {
  return ServiceCall(service, "TB_INIT_SERVICE", path).Send();
}
inline int ExitService(const std::string& service) {
  return ServiceCall(service, "TB_EXIT_SERVICE").Send();
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_TEST_HOST_H_
