#include "util/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/guarded_open.h"
#include "util/dir_stream.h"
#include "util/names.h"

namespace {

bool FitsPathBuffer(size_t length) { return length < static_cast<size_t>(kTbPathMax); }

bool IsSymbolicLink(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// What a filter of RemoveDir chooses: null every entry of its kind, "" none,
// "*" every, anything else the names that begin with it.
bool FilterChooses(const char* filter, const char* name) {
  if (filter == nullptr) return true;
  if (*filter == '\0') return false;
  return MatchesPrefix(name, filter);
}

// The entry path of RemoveFiles and GetFirstFileDir: the directory argument as
// passed, "/" unless it is empty or ends in one, the name.
std::string ArgumentEntryPath(const char* dir, const char* name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// The work of RemoveDir on a directory known to exist.
// REQUIRES: strlen(dir) < kTbPathMax.
bool RemoveDirEntries(const char* dir, bool remove_itself, const char* file_prefix,
                      const char* dir_prefix) {
  if (remove_itself) {
    file_prefix = "*";
    dir_prefix = "*";
  }
  std::string base;
  if (!NormaliseListDir(dir, &base)) return false;
  bool ok = true;
  {
    TbDirStream stream(base.c_str());
    if (!stream.ok()) return false;
    while (const dirent* entry = stream.Next()) {
      const char* name = entry->d_name;
      const std::string path = JoinEntryPath(base, name);
      if (!FitsPathBuffer(path.size())) {
        ok = false;
        continue;
      }
      // A link is removed as a file, so the removal never leaves the tree.
      if (!IsSymbolicLink(path.c_str()) && CanOpenAsDir(path.c_str())) {
        if (name[0] == '.' || !FilterChooses(dir_prefix, name)) continue;
        if (!RemoveDirEntries(path.c_str(), true, "*", "*")) ok = false;
      } else {
        if (!FilterChooses(file_prefix, name)) continue;
        if (unlink(path.c_str()) != 0) ok = false;
      }
    }
  }
  if (remove_itself && rmdir(dir) != 0) ok = false;
  return ok;
}

}  // namespace

int FileExist(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  if (!FitsPathBuffer(strlen(path))) return 0;
  FILE* file = Tbfopen(path, "rb");
  if (file == nullptr) return 0;
  fclose(file);
  return 1;
}

int DirExist(const char* path) {
  if (path == nullptr) return 0;
  if (!FitsPathBuffer(strlen(path))) return 0;
  std::string dir = path;
  RemoveDirSuffix(dir);
  if (dir.empty()) return 0;
  return CanOpenAsDir(dir.c_str()) ? 1 : 0;
}

int DirList(const char* dir, const char* prefix, std::vector<std::string>* names) {
  return ListDirEntries(dir, prefix, /*want_dirs=*/true, names);
}

bool IsDirEmpty(const char* dir) {
  if (dir == nullptr) return true;
  std::string base;
  if (!NormaliseListDir(dir, &base)) return true;
  TbDirStream stream(base.c_str());
  if (!stream.ok()) return true;
  while (const dirent* entry = stream.Next()) {
    if (entry->d_name[0] != '.') return false;
  }
  return true;
}

int CreateDir(const char* path) {
  if (path == nullptr) return 0;
  if (!FitsPathBuffer(strlen(path))) return 0;
  if (DirExist(path)) return 1;
  return mkdir(path, 0777) == 0 ? 1 : 0;
}

bool RemoveDir(const char* dir, bool remove_itself, const char* file_prefix,
               const char* dir_prefix) {
  if (dir == nullptr) return true;
  if (!FitsPathBuffer(strlen(dir))) return false;
  if (!DirExist(dir)) return true;
  return RemoveDirEntries(dir, remove_itself, file_prefix, dir_prefix);
}

void RemoveFile(const char* path) {
  if (path == nullptr || *path == '\0') return;
  if (!FitsPathBuffer(strlen(path))) return;
  unlink(path);
}

void RemoveFiles(const char* dir, const char* prefix) {
  if (dir == nullptr || prefix == nullptr) return;
  std::string base;
  if (!NormaliseListDir(dir, &base)) return;
  TbDirStream stream(base.c_str());
  if (!stream.ok()) return;
  while (const dirent* entry = stream.Next()) {
    if (!MatchesPrefix(entry->d_name, prefix)) continue;
    const std::string path = ArgumentEntryPath(dir, entry->d_name);
    if (FitsPathBuffer(path.size())) unlink(path.c_str());
  }
}

std::string GetFirstFileDir(const char* dir, const char* prefix) {
  if (dir == nullptr || prefix == nullptr) return std::string();
  std::string base;
  if (!NormaliseListDir(dir, &base)) return std::string();
  TbDirStream stream(base.c_str());
  if (!stream.ok()) return std::string();
  while (const dirent* entry = stream.Next()) {
    if (!MatchesPrefix(entry->d_name, prefix)) continue;
    std::string path = ArgumentEntryPath(dir, entry->d_name);
    if (FitsPathBuffer(path.size())) return path;
  }
  return std::string();
}

bool CompareWorkDir(std::string first, std::string second) {
  for (std::string* text : {&first, &second}) {
    CleanString(*text);
    size_t out = 0;
    for (char c : *text) {
      if (c != '/' && c != '\\') (*text)[out++] = c;
    }
    text->resize(out);
    if (text->empty()) return false;
  }
  return first == second;
}
