/*
 * Lists a directory by normalising its path, walking one stream and joining each name to the base
 * so that the entry itself can be tested.
 */
#include "util/dir_stream.h"

#include <cstring>

bool CanOpenAsDir(const char* path) { return TbDirStream(path).ok(); }

bool NormaliseListDir(const char* dir, std::string* normalised) {
  const size_t length = strlen(dir);
  if (length >= static_cast<size_t>(kTbPathMax)) return false;
  if (length == 0) {
    *normalised = ".";
    return true;
  }
  normalised->assign(dir, length);
  // Only one slash goes: "a//" becomes "a/", which JoinEntryPath extends without doubling it, and
  // "/" becomes "", which opendir refuses.
  if (normalised->back() == '/') normalised->pop_back();
  return true;
}

std::string JoinEntryPath(const std::string& dir, const char* name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

bool MatchesPrefix(const char* name, const char* prefix) {
  if (prefix == nullptr || *prefix == '\0' || strcmp(prefix, "*") == 0) return true;
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

int ListDirEntries(const char* dir, const char* prefix, bool want_dirs,
                   std::vector<std::string>* names) {
  if (dir == nullptr) return 0;
  std::string base;
  if (!NormaliseListDir(dir, &base)) return 0;
  TbDirStream stream(base.c_str());
  if (!stream.ok()) return 1;
  while (const dirent* entry = stream.Next()) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = JoinEntryPath(base, entry->d_name);
    if (path.size() >= static_cast<size_t>(kTbPathMax)) continue;
    // The kind is decided by opening the entry, not by d_type, so links to directories count as
    // directories, and a directory that cannot be opened is listed among the files.
    if (CanOpenAsDir(path.c_str()) != want_dirs) continue;
    if (!MatchesPrefix(entry->d_name, prefix)) continue;
    names->push_back(entry->d_name);
  }
  return 1;
}
