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

// The bytes of a class file as far as the name of its class `name`
// ("pkg/Name"): a constant pool with a constant of each size before the
// class's own, then the access flags, this_class and super_class.
inline std::string ClassFileNamed(const std::string& name) {
  std::string bytes = "\xCA\xFE\xBA\xBE";
  const auto u2 = [&bytes](size_t value) {
    bytes.push_back(static_cast<char>((value >> 8) & 0xff));
    bytes.push_back(static_cast<char>(value & 0xff));
  };
  const auto utf8 = [&](const std::string& text) {
    bytes.push_back(1);
    u2(text.size());
    bytes += text;
  };
  u2(0);   // minor
  u2(61);  // major: Java 17
  u2(11);  // constants 1 to 10
  utf8("java/lang/Object");  // 1
  bytes.push_back(7);        // 2: class java/lang/Object
  u2(1);
  bytes.push_back(5);  // 3 and 4: a long
  bytes += std::string(8, '\x01');
  bytes.push_back(15);  // 5: a method handle
  bytes += std::string(3, '\x01');
  bytes.push_back(12);  // 6: a name and type
  bytes += std::string(4, '\x01');
  bytes.push_back(20);  // 7: a package
  u2(1);
  utf8(name);           // 8
  bytes.push_back(7);   // 9: the class itself
  u2(8);
  bytes.push_back(8);   // 10: a string
  u2(8);
  u2(0x21);  // public super
  u2(9);     // this_class
  u2(2);     // super_class
  return bytes;
}

// Writes the class file of `name` ("pkg/Name") at its place below `dir`,
// making the directories on the way.
inline void PutClassFile(const std::string& dir, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    MakeDir(dir + "/" + name.substr(0, slash));
  }
  WriteFile(dir + "/" + name + ".class", ClassFileNamed(name));
}

}  // namespace tbtest

#endif  // TBJAVA_TESTS_TEST_UTIL_H_
