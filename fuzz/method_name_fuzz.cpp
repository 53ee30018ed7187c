// ParseMethodName, run inside a scratch directory that holds a few class
// files and archives in mixed letter case.
//
// Properties: the method name is the text after the first ":" of the class
// part ("main" when none or empty); a parsed class name is non-empty and
// clean, without "/", backslash or ":"; the location is the written one
// (ending in "/") or an archive that exists; the class name is the written
// one or, when its class file exists, that file's spelling on disk; a
// specification with a class name and a location is never rejected, one
// without a location only when no class file of that name is in the current
// directory.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bridge/calls/method_spec.h"
#include "fuzz/fuzz_util.h"
#include "util/names.h"

namespace {

std::string Lowered(std::string text) {
  MakeLower(text);
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stored spelling of an entry of `path`'s directory whose name equals
// its last component ignoring case, or "" when there is none.
std::string FindNoCase(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = Lowered(slash == std::string::npos ? path : path.substr(slash + 1));
  // Directories of kTbPathMax bytes or more are refused.
  if (dir.empty() || dir.size() >= static_cast<size_t>(kTbPathMax)) return "";
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return "";
  std::string found;
  while (const dirent* entry = readdir(stream)) {
    if (Lowered(entry->d_name) == name) {
      found = entry->d_name;
      break;
    }
  }
  closedir(stream);
  return found;
}

bool Clean(const std::string& text) {
  return text.find_first_of("\t\n\r") == std::string::npos &&
         text.find("  ") == std::string::npos &&
         (text.empty() || (text.front() != ' ' && text.back() != ' '));
}

// The written parts of a specification, before any look-up.
struct Written {
  bool ok = false;
  std::string location, class_name, method_name;
};

Written Split(const std::string& specification) {
  Written w;
  std::string work = specification;
  CleanString(work);
  SetDirName(work);
  const size_t slash = work.rfind('/');
  if (slash == std::string::npos) {
    w.class_name = work;
  } else {
    w.location = work.substr(0, slash);
    w.class_name = work.substr(slash + 1);
    CleanString(w.location);
    CleanString(w.class_name);
  }
  if (w.class_name.empty()) return w;
  w.method_name = "main";
  const size_t colon = w.class_name.find(':');
  if (colon != std::string::npos) {
    w.method_name = w.class_name.substr(colon + 1);
    w.class_name.resize(colon);
    CleanString(w.class_name);
    CleanString(w.method_name);
  }
  if (w.class_name.empty()) return w;
  if (w.method_name.empty()) w.method_name = "main";
  AddDirSuffix(w.location);
  w.ok = true;
  return w;
}

void Touch(const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) {
    perror(path.c_str());
    abort();
  }
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = tbfuzz::ScratchDir();
  if (chdir(root.c_str()) != 0) {
    perror("chdir");
    abort();
  }
  for (const char* dir : {"dir", "lib", "lib/app", "sp ace", "deep", "deep/er"}) mkdir(dir, 0755);
  for (const char* file : {"Main.class", "MAIN.class", "dir/myclass.class", "dir/Other.CLASS",
                           "lib/App.JAR", "lib/app/Inner.class", "sp ace/Cls.class", "deep/er.jar",
                           "deep/er/x.class", "noext.jar", "x.y.class"}) {
    Touch(file);
  }
  std::string location = "kept", class_name = "kept", method_name = "kept";
  TB_FUZZ_CHECK(ParseMethodName(nullptr, location, class_name, method_name) == 0);
  TB_FUZZ_CHECK(location == "kept" && class_name == "kept" && method_name == "kept");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string specification = tbfuzz::CText(data, size);
  std::string location = "stale", class_name = "stale", method_name = "stale";
  const int parsed = ParseMethodName(specification.c_str(), location, class_name, method_name);
  TB_FUZZ_CHECK(parsed == 0 || parsed == 1);
  const Written written = Split(specification);
  if (parsed == 0) {
    // Rejected: no class name, or no location and no class file here.
    TB_FUZZ_CHECK(!written.ok ||
                  (written.location.empty() && FindNoCase(written.class_name + ".class").empty()));
    return 0;
  }
  TB_FUZZ_CHECK(written.ok);
  TB_FUZZ_CHECK(method_name == written.method_name);
  TB_FUZZ_CHECK(!class_name.empty() && Clean(class_name) && Clean(method_name));
  TB_FUZZ_CHECK(class_name.find_first_of("/\\:") == std::string::npos);
  TB_FUZZ_CHECK(method_name.find_first_of("/\\") == std::string::npos);

  if (location == written.location) {
    // The class file's spelling on disk when it exists, else as written.
    const std::string stored = FindNoCase(location + written.class_name + ".class");
    if (stored.empty()) {
      TB_FUZZ_CHECK(class_name == written.class_name);
      TB_FUZZ_CHECK(!location.empty());
      // Without the class file, an existing archive would have been taken.
      TB_FUZZ_CHECK(FindNoCase(location.substr(0, location.size() - 1) + ".jar").empty());
    } else {
      TB_FUZZ_CHECK(Lowered(class_name) == Lowered(written.class_name));
      TB_FUZZ_CHECK(stored.compare(0, class_name.size(), class_name) == 0);
    }
  } else {
    // The archive beside the written location, as spelled on disk.
    TB_FUZZ_CHECK(!written.location.empty());
    TB_FUZZ_CHECK(class_name == written.class_name);
    TB_FUZZ_CHECK(Lowered(location).size() >= 4 && EndsWith(Lowered(location), ".jar"));
    struct stat st;
    TB_FUZZ_CHECK(stat(location.c_str(), &st) == 0);
    TB_FUZZ_CHECK(FindNoCase(location) == location.substr(location.rfind('/') + 1));
  }
  return 0;
}
