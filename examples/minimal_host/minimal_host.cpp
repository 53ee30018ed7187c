// A minimal host: starts Java, runs the Greeter example service for one
// command and stops again. It shows the duties of a host: implement the
// command object, call the entry points, say why a call failed
// (TbGetLastError), take the library's messages (TbSetMessageHandler), and
// keep TbInitJava and TbFreeJava on one thread.
//
// Usage: minimal_host INSTALL_DIR LIBJVM SERVICE_PATH [NAME]
//   INSTALL_DIR   the library's installation directory (holds Bin/tolbry.jar)
//   LIBJVM        the Java runtime library, e.g. <java home>/lib/server/libjvm.so
//   SERVICE_PATH  e.g. build/examples/greeter/examples.Greeter

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tbjava/tbjava.h"

namespace {

// Writes `value` the way the library fetches texts: with its NUL when it
// fits, and its length in *needed whenever needed is not null.
bool Fetch(const std::string& value, char* buffer, int size, int* needed) {
  if (needed != nullptr) *needed = static_cast<int>(value.size());
  if (buffer != nullptr && static_cast<int>(value.size()) < size) {
    memcpy(buffer, value.c_str(), value.size() + 1);
  }
  return true;
}

// One command for the service "greeter": the system command that starts or
// stops it, or an ordinary command with the parameter "name".
class GreeterCommand : public TbServiceCommand {
 public:
  GreeterCommand(const char* system_command, std::string path, std::string name)
      : system_command_(system_command), path_(std::move(path)), name_(std::move(name)) {}

  void SetError(const char* text, int code, const char* detail) override {
    printf("  error %d: %s (%s)\n", code, text, detail);
  }
  // Answers "TB_CMD=|COMMAND:ECHO| TEXT=|...|" and "ECHO ..." with the text;
  // refuses the rest.
  bool Command(const char* line, char* buffer, int size, int* needed) override {
    static const char kEcho[] = "TB_CMD=|COMMAND:ECHO| TEXT=|";
    static const char kLastOutput[] = "TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|";
    const std::string text = line;
    if (text == kLastOutput) return Fetch(last_output_, buffer, size, needed);
    if (text.compare(0, sizeof(kEcho) - 1, kEcho) == 0 && text.back() == '|') {
      last_output_ = text.substr(sizeof(kEcho) - 1, text.size() - sizeof(kEcho));
      return Fetch(last_output_, buffer, size, needed);
    }
    if (text.compare(0, 5, "ECHO ") == 0) {
      last_output_ = text.substr(5);
      printf("  echo: %s\n", last_output_.c_str());
      return Fetch(last_output_, buffer, size, needed);
    }
    printf("  host command: %s\n", line);
    return false;
  }
  bool GetSessionId(char* b, int s, int* n) override { return Fetch("session-1", b, s, n); }
  bool GetClass(char* b, int s, int* n) override { return Fetch("SERVICE", b, s, n); }
  bool GetCommand(char* b, int s, int* n) override { return Fetch("GREET", b, s, n); }
  bool GetInContainer(char* b, int s, int* n) override { return Fetch("", b, s, n); }
  bool GetOutContainer(char* b, int s, int* n) override { return Fetch("", b, s, n); }
  bool GetLanguage(char* b, int s, int* n) override { return Fetch("en", b, s, n); }
  bool GetMachineName(char* b, int s, int* n) override { return Fetch("localhost", b, s, n); }
  bool GetMachineUser(char* b, int s, int* n) override { return Fetch("user", b, s, n); }
  bool GetError(const char*, char* b, int s, int* n) override { return Fetch("", b, s, n); }
  int GetNumParameters() override { return 3; }
  int GetSource() override { return 0; }  // CLIENT
  bool ParameterExist(const char* name) override { return !Parameter(name).empty(); }
  bool GetParameter(const char* name, char* b, int s, int* n) override {
    return Fetch(Parameter(name), b, s, n);
  }
  bool GetParameterName(int index, char* b, int s, int* n) override {
    static const char* const kNames[] = {"TB_JAVA_SERVICE_NAME", "TB_JAVA_SERVICE_PATH", "name"};
    return Fetch(index >= 0 && index < 3 ? kNames[index] : "", b, s, n);
  }
  void AddHttpHeader(const char* name, const char* value) override {
    printf("  header %s: %s\n", name, value);
  }
  // The library asks whether this is TB_INIT_SERVICE or TB_EXIT_SERVICE of
  // class SYSTEM from the server (source 4).
  bool IsCommand(const char* cls, const char* command, int source) override {
    return system_command_ != nullptr && cls != nullptr && command != nullptr && source == 4 &&
           strcmp(cls, "SYSTEM") == 0 && strcmp(command, system_command_) == 0;
  }

 private:
  std::string Parameter(const char* name) const {
    if (strcmp(name, "TB_JAVA_SERVICE_NAME") == 0) return "greeter";
    if (strcmp(name, "TB_JAVA_SERVICE_PATH") == 0) return path_;
    if (strcmp(name, "name") == 0) return name_;
    return "";
  }
  const char* system_command_;
  std::string path_, name_, last_output_;
};

// The library's messages (its warnings and reports, the framed attach
// messages), to standard error. May run on any thread, also on one of the
// VM's own while the process ends: it must not wait for a lock that another
// thread may hold, so it writes with write(2) and not through stdio.
void OnLibraryMessage(const char* text) {
  const size_t length = strlen(text);
  if (write(2, text, length) < 0) return;
  if (length == 0 || text[length - 1] != '\n') {
    if (write(2, "\n", 1) < 0) return;
  }
}

// Sends one command; when it fails, says which and why.
bool Send(GreeterCommand* command, const char* what) {
  if (TbsCommand(command) == 1) return true;
  fprintf(stderr, "%s failed: %s\n", what, TbGetLastError());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s INSTALL_DIR LIBJVM SERVICE_PATH [NAME]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[3];
  if (std::string(argv[2]).find("/lib/server/") == std::string::npos) {
    fprintf(stderr, "LIBJVM must be <java home>/lib/server/libjvm.so\n");
    return 2;
  }
  const std::string name = argc > 4 ? argv[4] : "World";
  // The Java home is the runtime library's directory three levels up
  // (<home>/lib/server/libjvm.so).
  std::string java_home = argv[2];
  for (int level = 0; level < 3; ++level) java_home.erase(java_home.find_last_of('/'));
  TbSetMessageHandler(&OnLibraryMessage);  // before TbInitJava: its warnings too
  if (TbInitJava(argv[1], nullptr, "-Xmx128m", java_home.c_str(), argv[2], nullptr) != 1) {
    fprintf(stderr, "the Java VM did not start: %s\n", TbGetLastError());
    return 1;
  }
  GreeterCommand init("TB_INIT_SERVICE", path, name);  // IsCommand true for this one
  GreeterCommand greet(nullptr, path, name);            // an ordinary command
  GreeterCommand exit("TB_EXIT_SERVICE", path, name);
  const bool ok = Send(&init, "TB_INIT_SERVICE") && Send(&greet, "the command") &&
                  Send(&exit, "TB_EXIT_SERVICE");
  printf("%s\n", ok ? "all three commands succeeded" : "a command failed");
  TbFreeJava();  // on the thread that called TbInitJava
  return ok ? 0 : 1;
}
