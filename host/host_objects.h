// The host objects of tbhost: a service command, a service interface for a
// direct run and a renderer, the first two telling what the Java code did
// through them as readable lines, one event at a time, while it happens.
//
// Thread-safety: one object serves one thread at a time (the library calls a
// host object only on the thread that passed it in). The parameter list and
// the event sink an object points to are shared between objects and must
// outlive them.

#ifndef TBJAVA_HOST_HOST_OBJECTS_H_
#define TBJAVA_HOST_HOST_OBJECTS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tbjava/tbjava.h"

namespace tbhost {

// Host parameters in the order given, NAME -> VALUE; names are compared
// exactly.
using Parameters = std::vector<std::pair<std::string, std::string>>;

// Source numbers as the library reports them by name.
constexpr const char* kSourceNames[] = {"CLIENT", "BROWSER", "PROCEDURE", "SERVICE", "SERVER"};
constexpr int kSourceServer = 4;

// Where the event lines of host objects go. Each call is one event: whole
// lines, each ending in a line feed. Called on the thread that the library
// calls the host object on, while the Java code still runs.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Event(const std::string& lines) = 0;
};

// The fetch contract of host texts: writes `value` with its NUL into
// `buffer` when buffer is not null and the value fits in `size` bytes, and
// stores the value's length (NUL not counted) in *needed whenever needed is
// not null. Always true.
bool FetchText(const std::string& value, char* buffer, int size, int* needed);

// The fields of a host command line, NAME=|value| separated by one space.
// A field that does not have that shape ends the scan. Exposed for tests.
Parameters SplitCommandFields(const std::string& line);

// Runs the host command lines that tbhost understands and keeps the output
// of the last one it ran:
//   TB_CMD=|COMMAND:ECHO| TEXT=|t|   (or bare "ECHO t")  answers t
//   TB_CMD=|COMMAND:PARAMS|          (or bare "PARAMS")  answers NAME=VALUE lines
//   TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|              the last output again
//   TB_CMD=|COMMAND:REPORT_EXCEPTION| ...                recorded, accepted
// Every other line is reported and refused. Each line is an event of
// `events`, except GET_LAST_OUTPUT_BUFFER, which only fetches what was shown
// already.
class HostCommandRunner {
 public:
  // REQUIRES: `parameters` and `events` outlive the runner.
  HostCommandRunner(const Parameters* parameters, EventSink* events)
      : parameters_(parameters), events_(events) {}

  // The Command operation of both host objects: true when the line ran, its
  // output then fetched into buffer/needed. Accepts a null line, a null
  // buffer, size 0 and a null needed.
  bool Run(const char* line, char* buffer, int size, int* needed);

 private:
  const Parameters* parameters_;
  EventSink* events_;
  std::string last_output_;
};

// What a service command object answers to IsCommand, GetClass, GetCommand
// and GetSource.
struct CommandIdentity {
  std::string command_class;
  std::string command;
  int source = 0;
};

// The host's object for one service command. Its events (errors set,
// headers added, host commands and their answers) go to `events` as they
// happen.
class HostCommand : public TbServiceCommand {
 public:
  // REQUIRES: `identity`, `parameters` and `events` outlive the object.
  HostCommand(const CommandIdentity& identity, const Parameters* parameters,
              std::string session_id, EventSink* events);
  HostCommand(const HostCommand&) = delete;
  HostCommand& operator=(const HostCommand&) = delete;

  void SetError(const char* text, int code, const char* detail) override;
  bool Command(const char* line, char* buffer, int size, int* needed) override;
  bool GetSessionId(char* buffer, int size, int* needed) override;
  bool GetClass(char* buffer, int size, int* needed) override;
  bool GetCommand(char* buffer, int size, int* needed) override;
  bool GetInContainer(char* buffer, int size, int* needed) override;
  bool GetOutContainer(char* buffer, int size, int* needed) override;
  bool GetLanguage(char* buffer, int size, int* needed) override;
  bool GetMachineName(char* buffer, int size, int* needed) override;
  bool GetMachineUser(char* buffer, int size, int* needed) override;
  // The last error set: names "TEXT", "CODE" and "DETAIL"; "" otherwise.
  bool GetError(const char* name, char* buffer, int size, int* needed) override;
  int GetNumParameters() override;
  int GetSource() override;
  bool ParameterExist(const char* name) override;
  bool GetParameter(const char* name, char* buffer, int size, int* needed) override;
  bool GetParameterName(int index, char* buffer, int size, int* needed) override;
  void AddHttpHeader(const char* name, const char* value) override;
  // True for exactly this object's class, command and source; a null class
  // or command never matches.
  bool IsCommand(const char* cls, const char* command, int source) override;

 private:
  const CommandIdentity& identity_;
  const Parameters* parameters_;
  std::string session_id_;
  EventSink* events_;
  HostCommandRunner runner_;
  std::string error_text_, error_code_, error_detail_;
};

// The host's service interface for one direct run; its events go to
// `events` as they happen.
class HostInterface : public TbServiceInterface {
 public:
  // REQUIRES: `parameters` and `events` outlive the object.
  HostInterface(std::string service, const Parameters* parameters, std::string session_id,
                EventSink* events);
  HostInterface(const HostInterface&) = delete;
  HostInterface& operator=(const HostInterface&) = delete;

  void SetError(const char* text) override;
  void SetErrorEx(const char* text, const char* detail, int code, const char* extra) override;
  bool Command(const char* line, char* buffer, int size, int* needed) override;
  bool GetSessionId(char* buffer, int size, int* needed) override;
  bool GetService(char* buffer, int size, int* needed) override;
  bool GetClass(char* buffer, int size, int* needed) override;
  bool GetCommand(char* buffer, int size, int* needed) override;
  bool GetInContainer(char* buffer, int size, int* needed) override;
  bool GetOutContainer(char* buffer, int size, int* needed) override;
  bool GetLanguage(char* buffer, int size, int* needed) override;
  // The last error set: names "TEXT", "DETAIL", "CODE" and "EXTRA".
  bool GetError(const char* name, char* buffer, int size, int* needed) override;
  int GetNumParameters() override;
  // Always CLIENT (0): the user on the command line asked for the run.
  int GetSource() override;
  bool ParameterExist(const char* name) override;
  bool GetParameter(const char* name, char* buffer, int size, int* needed) override;
  bool GetParameterName(int index, char* buffer, int size, int* needed) override;

 private:
  std::string service_;
  const Parameters* parameters_;
  std::string session_id_;
  EventSink* events_;
  HostCommandRunner runner_;
  std::string error_text_, error_detail_, error_code_, error_extra_;
};

// The host's renderer for one render: the input bytes and four texts in,
// the output bytes, content type and error text out.
class HostRenderer : public TbRendererInt {
 public:
  // REQUIRES: input.size() fits in an int.
  HostRenderer(std::string input, std::string first, std::string second, std::string third,
               std::string fourth);
  HostRenderer(const HostRenderer&) = delete;
  HostRenderer& operator=(const HostRenderer&) = delete;

  const std::string& output() const { return output_; }
  bool has_output() const { return has_output_; }
  const std::string& error() const { return error_; }
  const std::string& content_type() const { return content_type_; }
  bool has_content_type() const { return has_content_type_; }

  const char* GetInputBuffer() override;
  int GetInputSize() override;
  const char* GetFourthText() override;
  const char* GetFirstText() override;
  // Null for a negative size or one that cannot be allocated.
  char* AllocOutputBuffer(int64_t size) override;
  const char* GetSecondText() override;
  const char* GetThirdText() override;
  void SetError(const char* text) override;
  void SetContentType(const char* type) override;
  const char* GetContentType() override;
  void BeginRender() override;

 private:
  std::string input_;
  std::string texts_[4];
  std::string output_;
  bool has_output_ = false;
  std::string error_;
  std::string content_type_;
  bool has_content_type_ = false;
};

}  // namespace tbhost

#endif  // TBJAVA_HOST_HOST_OBJECTS_H_
