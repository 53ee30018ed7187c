// Host objects for the benchmark: they answer what the library asks from a
// few fixed texts and record nothing, so that a measurement shows the
// library's own cost and not the host's.

#ifndef TBJAVA_BENCH_BENCH_HOSTS_H_
#define TBJAVA_BENCH_BENCH_HOSTS_H_

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tbjava/tbjava.h"

namespace tbbench {

// Writes `value` into `buffer` as a host's fetch does.
inline bool Fetch(const std::string& value, char* buffer, int size, int* needed) {
  if (needed != nullptr) *needed = static_cast<int>(value.size());
  if (buffer != nullptr && static_cast<int>(value.size()) < size) {
    memcpy(buffer, value.c_str(), value.size() + 1);
  }
  return true;
}

// A service command with a handful of parameters. Not thread-safe to
// change; once set up it is only read, so threads may share it.
class BenchCommand final : public TbServiceCommand {
 public:
  explicit BenchCommand(const char* service) { Set("TB_JAVA_SERVICE_NAME", service); }

  // Makes this the TB_INIT_SERVICE command for the service at `path`.
  void MakeInit(const std::string& path) {
    init_ = true;
    Set("TB_JAVA_SERVICE_PATH", path);
  }

  void Set(const char* name, std::string value) {
    for (auto& entry : parameters_) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    parameters_.emplace_back(name, std::move(value));
  }

  bool GetParameter(const char* name, char* buffer, int size, int* needed) override {
    for (const auto& entry : parameters_) {
      if (strcmp(entry.first.c_str(), name) == 0) return Fetch(entry.second, buffer, size, needed);
    }
    return Fetch(std::string(), buffer, size, needed);
  }
  bool IsCommand(const char* cls, const char* command, int) override {
    return init_ && cls != nullptr && command != nullptr && strcmp(cls, "SYSTEM") == 0 &&
           strcmp(command, "TB_INIT_SERVICE") == 0;
  }
  bool ParameterExist(const char* name) override {
    for (const auto& entry : parameters_) {
      if (strcmp(entry.first.c_str(), name) == 0) return true;
    }
    return false;
  }
  int GetNumParameters() override { return static_cast<int>(parameters_.size()); }

  void SetError(const char*, int, const char*) override {}
  bool Command(const char*, char* buffer, int size, int* needed) override {
    return Fetch(std::string(), buffer, size, needed);
  }
  bool GetSessionId(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetClass(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetCommand(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetInContainer(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetOutContainer(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetLanguage(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetMachineName(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetMachineUser(char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  bool GetError(const char*, char* b, int s, int* n) override { return Fetch({}, b, s, n); }
  int GetSource() override { return 4; }
  bool GetParameterName(int index, char* buffer, int size, int* needed) override {
    if (index < 0 || index >= static_cast<int>(parameters_.size())) {
      return Fetch(std::string(), buffer, size, needed);
    }
    return Fetch(parameters_[static_cast<size_t>(index)].first, buffer, size, needed);
  }
  void AddHttpHeader(const char*, const char*) override {}

 private:
  bool init_ = false;
  std::vector<std::pair<std::string, std::string>> parameters_;
};

// A renderer with a fixed input and an output buffer that it keeps between
// renders. Not thread-safe: one per thread.
class BenchRenderer final : public TbRendererInt {
 public:
  explicit BenchRenderer(size_t input_size) : input_(input_size, 'r'), output_(input_size) {}

  const char* GetInputBuffer() override { return input_.data(); }
  int GetInputSize() override { return static_cast<int>(input_.size()); }
  const char* GetFirstText() override { return ""; }
  const char* GetSecondText() override { return ""; }
  const char* GetThirdText() override { return ""; }
  const char* GetFourthText() override { return ""; }
  char* AllocOutputBuffer(int64_t size) override {
    if (size < 0) return nullptr;
    if (static_cast<size_t>(size) > output_.size()) output_.resize(static_cast<size_t>(size));
    output_size_ = static_cast<size_t>(size);
    return output_.data();
  }
  void SetError(const char* text) override { error_.assign(text); }
  void SetContentType(const char* type) override { content_type_.assign(type); }
  const char* GetContentType() override { return content_type_.c_str(); }
  void BeginRender() override {}

  // What the last render left, for checks.
  size_t output_size() const { return output_size_; }
  const std::string& error() const { return error_; }

 private:
  std::vector<char> input_;
  std::vector<char> output_;
  size_t output_size_ = 0;
  std::string error_;
  std::string content_type_;
};

}  // namespace tbbench

#endif  // TBJAVA_BENCH_BENCH_HOSTS_H_
