// Helpers shared by the tests: scratch directories and small file tools.

#ifndef TBJAVA_TESTS_TEST_UTIL_H_
#define TBJAVA_TESTS_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tbtest {

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tbtest.XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) perror("rm");
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline void MakeDir(const std::string& path) { mkdir(path.c_str(), 0755); }

// Creates directories under `base` so that the returned path has exactly
// `length` bytes. REQUIRES: length >= base.size() + 2.
inline std::string MakeDirOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t remaining = length - path.size() - 1;  // after the "/"
    size_t component = remaining;
    if (component > 200) component = remaining - 200 >= 2 ? 200 : 150;
    path += "/" + std::string(component, 'p');
    MakeDir(path);
  }
  return path;
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_TEST_UTIL_H_
