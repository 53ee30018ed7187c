// Helpers shared by the tests: scratch directories and small file tools.

#ifndef TBJAVA_TESTS_TEST_UTIL_H_
#define TBJAVA_TESTS_TEST_UTIL_H_

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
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

using Paths = std::set<std::string>;

// Adds every path under `dir` to `paths`, as `relative` followed by its path
// under `dir`, directories with a trailing "/"; links are listed, never
// followed.
inline void CollectPaths(const std::string& dir, const std::string& relative, Paths* paths) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (lstat((dir + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      paths->insert(relative + name + "/");
      CollectPaths(dir + "/" + name, relative + name + "/", paths);
    } else {
      paths->insert(relative + name);
    }
  }
  closedir(stream);
}

// Every path under `dir`, relative to it, as CollectPaths lists them.
inline Paths Snapshot(const std::string& dir) {
  Paths paths;
  CollectPaths(dir, "", &paths);
  return paths;
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_TEST_UTIL_H_
