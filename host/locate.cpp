/*
 * Finds the installation directory, the library and the Java runtime by trying candidates in a
 * fixed order, and builds the class path from them. An explicitly given path is taken as it is:
 * when it does not fit, the search fails with a message instead of going on to the next candidate.
 * The Find functions write their output before they check it, so after false it holds the last
 * path tried. Paths are cut up as text by ParentDir, and the file system is asked only whether the
 * outcome exists.
 */
#include "host/locate.h"

#include <dirent.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tbhost {

namespace {

constexpr const char kTolbryJar[] = "Bin/tolbry.jar";
constexpr const char kRuntimeInHome[] = "lib/server/libjvm.so";
constexpr const char kFallbackJavaHome[] = "/usr/lib/jvm/default-java";

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// A path that cannot be resolved comes back unchanged.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not end the text with a null, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

// The Java home of the first `program` on the PATH: <home>/bin/<program>.
std::string HomeOfProgramOnPath(const char* program) {
  const char* path = getenv("PATH");
  if (path == nullptr) return std::string();
  std::string dirs = path;
  size_t begin = 0;
  // "<=" lets an empty entry at the end of the PATH count: for "/usr/bin:" the second pass starts
  // at 9, the size, and stands for the current directory, as empty entries do.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > begin ? dirs.substr(begin, end - begin) : std::string(".");
    const std::string candidate = dir + "/" + program;
    // Directories can pass the X_OK check too, so the file type is tested as well.
    if (IsRegularFile(candidate) && access(candidate.c_str(), X_OK) == 0) {
      // Links are resolved before the cut: /usr/bin/java linked to /opt/jdk/bin/java gives
      // /opt/jdk, where the unresolved path would give /usr.
      return ParentDir(ParentDir(RealPath(candidate)));
    }
    begin = end + 1;
  }
  return std::string();
}

// The home that holds `jvm` as <home>/lib/<kind>/libjvm.so, or "".
std::string HomeOfRuntime(const std::string& jvm) {
  const std::string kind_dir = ParentDir(jvm);
  const std::string lib_dir = ParentDir(kind_dir);
  // "/opt/jdk/lib/server/libjvm.so" has lib_dir "/opt/jdk/lib" and gives "/opt/jdk". The size test
  // keeps the subtraction from wrapping, and the slash in "/lib" rejects a directory such as
  // "mylib".
  if (lib_dir.size() < 4 || lib_dir.compare(lib_dir.size() - 4, 4, "/lib") != 0) {
    return std::string();
  }
  return ParentDir(lib_dir);
}

}  // namespace

std::string ParentDir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/opt/jdk/" end is 8, the search starts at 7 and finds the slash at 4, which gives "/opt".
  // For an empty path end - 1 wraps to npos, which rfind accepts, and the result is ".".
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the directory and compares names, so "Bin/TOLBRY.jar" matches Bin/tolbry.jar. The
// directory part itself is opened as spelled.
bool ExistsIgnoringCase(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir_name = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* dir = opendir(dir_name.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name.c_str()) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool FindInstallDir(const std::string& given, std::string* dir, std::string* error) {
  if (!given.empty()) {
    *dir = WithSlash(given);
    if (IsRegularFile(*dir + kTolbryJar)) return true;
    *error = "the installation directory " + given + " has no " + kTolbryJar;
    return false;
  }
  // An executable /opt/tb/bin/tbhost gives "/opt/tb/".
  const std::string executable = ExecutablePath();
  if (!executable.empty()) {
    *dir = WithSlash(ParentDir(ParentDir(executable)));
    if (IsRegularFile(*dir + kTolbryJar)) return true;
  }
  *error = std::string("cannot find the installation directory (the one with ") + kTolbryJar +
           ") beside " + (executable.empty() ? "tbhost" : executable) + "; use --install-dir";
  return false;
}

bool FindLibrary(const std::string& given, const std::string& install_dir, std::string* path,
                 std::string* error) {
  if (!given.empty()) {
    *path = given;
    if (IsRegularFile(given)) return true;
    *error = "libtbjava not found: " + given;
    return false;
  }
  for (const char* relative : {"libtbjava.so", "lib/libtbjava.so"}) {
    *path = install_dir + relative;
    if (IsRegularFile(*path)) return true;
  }
  *error = "libtbjava not found: neither " + install_dir + "libtbjava.so nor " + install_dir +
           "lib/libtbjava.so exists; use --library";
  return false;
}

bool FindJava(const std::string& given_home, const std::string& given_jvm, std::string* home,
              std::string* jvm, std::string* error, std::string* origin_out) {
  // The first source that names a home wins, even if no runtime lies there; the next is not tried.
  // A given_jvm outside a <home>/lib/<kind> layout yields no home but is still the library used
  // below.
  std::string origin;
  if (!given_home.empty()) {
    *home = given_home;
    origin = "--java-home";
  } else if (!given_jvm.empty() && !HomeOfRuntime(given_jvm).empty()) {
    *home = HomeOfRuntime(given_jvm);
    origin = "--jvm";
  } else if (const char* env = getenv("JAVA_HOME"); env != nullptr && *env != '\0') {
    *home = env;
    origin = "JAVA_HOME";
  } else if (std::string found = HomeOfProgramOnPath("javac"); !found.empty()) {
    *home = found;
    origin = "javac on the PATH";
  } else if (std::string found_java = HomeOfProgramOnPath("java"); !found_java.empty()) {
    *home = found_java;
    origin = "java on the PATH";
  } else {
    *home = kFallbackJavaHome;
    origin = "the default";
  }
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  // Set before the runtime library is checked, so the caller gets it on failure too.
  if (origin_out != nullptr) *origin_out = origin;
  // given_jvm decides the library even when the home came from given_home.
  if (!given_jvm.empty()) {
    *jvm = given_jvm;
    if (IsRegularFile(given_jvm)) return true;
    *error = "no Java runtime library found: " + given_jvm + " (from --jvm)";
    return false;
  }
  *jvm = *home + "/" + kRuntimeInHome;
  if (IsRegularFile(*jvm)) return true;
  *error = "no Java runtime library found: " + *jvm + " (Java home " + *home + " from " + origin +
           "); use --java-home or --jvm";
  return false;
}

// The order of the entries is part of the result, since Java takes a class from the first entry
// that has it.
std::string LibraryClassPath(const std::string& install_dir, const std::string& home,
                             bool (*holds_classes)(const char*)) {
  const auto slashed = [](std::string path) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  };
  const std::string bin = slashed(install_dir + "Bin");
  std::vector<std::string> entries;
  const auto add_dir = [&](const std::string& dir) {
    if (holds_classes == nullptr || holds_classes(dir.c_str())) entries.push_back(dir);
  };
  add_dir(slashed(install_dir));
  // Added without a check that it exists; the listing of Bin below names it again when it does.
  entries.push_back(bin + "/tolbry.jar");
  add_dir(slashed(WithSlash(home) + "lib"));
  add_dir(bin);
  std::vector<std::string> jars;
  if (DIR* dir = opendir(bin.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The name need only contain ".jar", so "old.jar.bak" is taken too.
      if (name[0] == '.' || name.find(".jar") == std::string::npos) continue;
      if (IsDirectory(bin + "/" + name)) continue;
      jars.push_back(bin + "/" + name);
    }
    closedir(dir);
  }
  // readdir gives no fixed order; sorting makes the path the same on each run.
  std::sort(jars.begin(), jars.end());
  entries.insert(entries.end(), jars.begin(), jars.end());
  // A CLASSPATH that is set but empty still adds an entry, and the path then ends in ":".
  if (const char* class_path = getenv("CLASSPATH")) entries.push_back(slashed(class_path));
  std::string path;
  for (size_t i = 0; i < entries.size(); ++i) path += (i > 0 ? ":" : "") + entries[i];
  return path;
}

std::string JavaRuntimeVersion(const std::string& home) {
  FILE* release = fopen((WithSlash(home) + "release").c_str(), "re");
  if (release == nullptr) return std::string();
  std::string runtime, java;
  char line[1024];
  while (fgets(line, sizeof(line), release) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string value = text.substr(equals + 1);
    // The size test keeps out a lone quote, which is both front and back and would make size - 2
    // wrap. JAVA_VERSION="17.0.2" gives 17.0.2.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const std::string key = text.substr(0, equals);
    if (key == "JAVA_RUNTIME_VERSION") runtime = value;
    if (key == "JAVA_VERSION") java = value;
  }
  fclose(release);
  // Chosen after the whole file is read, so the order of the two keys does not matter.
  return runtime.empty() ? java : runtime;
}

}  // namespace tbhost
