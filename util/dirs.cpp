#include "util/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/guarded_open.h"
#include "util/dir_stream.h"
#include "util/names.h"

void (*RemovalOpenedDirHook)(const char* opened_dir) = nullptr;

namespace {

bool FitsPathBuffer(size_t length) { return length < static_cast<size_t>(kTbPathMax); }

// Flags of every directory opened for removal; O_NONBLOCK as opendir has it.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// Owner of a directory stream made from a descriptor (fdopendir): the
// removals work relative to that descriptor, never to a path looked up
// again, so a directory renamed or replaced by a link while it is worked on
// cannot send them elsewhere. Closes the stream and the descriptor.
// Not thread-safe: one stream belongs to one caller.
class DirAt {
 public:
  // Takes over `fd` (which may be -1 from a failed open) in every case.
  explicit DirAt(int fd) : dir_(fd >= 0 ? fdopendir(fd) : nullptr) {
    if (dir_ == nullptr && fd >= 0) close(fd);
  }
  ~DirAt() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirAt(const DirAt&) = delete;
  DirAt& operator=(const DirAt&) = delete;

  bool ok() const { return dir_ != nullptr; }
  // REQUIRES: ok().
  int fd() const { return dirfd(dir_); }
  // The next entry, or null at the end. REQUIRES: ok().
  const dirent* Next() { return readdir(dir_); }

 private:
  DIR* dir_;
};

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

// Tells the test seam, if one is set, that the directory `path` has been
// opened and nothing in it removed yet.
void ReportOpened(const std::string& path) {
  if (RemovalOpenedDirHook != nullptr) RemovalOpenedDirHook(path.c_str());
}

// Removes what the filters choose from the directory open in `dir`, whose
// path `path` serves only to measure the entries' paths.
bool RemoveEntriesAt(DirAt& dir, const std::string& path, const char* file_prefix,
                     const char* dir_prefix) {
  ReportOpened(path);
  bool ok = true;
  while (const dirent* entry = dir.Next()) {
    const char* name = entry->d_name;
    if (!FitsPathBuffer(JoinEntryPath(path, name).size())) {
      ok = false;
      continue;
    }
    // Opened without following a link, so a link is removed as a file and
    // the removal never leaves the tree; a directory is then emptied through
    // the descriptor it was opened as.
    const int sub_fd = openat(dir.fd(), name, kDirOpenFlags | O_NOFOLLOW);
    if (sub_fd >= 0) {
      {
        DirAt sub(sub_fd);
        if (name[0] == '.' || !FilterChooses(dir_prefix, name)) continue;
        if (!sub.ok() || !RemoveEntriesAt(sub, JoinEntryPath(path, name), "*", "*")) ok = false;
      }
      // Fails, leaving it alone, on whatever has taken the name meanwhile
      // unless that is an empty directory.
      if (unlinkat(dir.fd(), name, AT_REMOVEDIR) != 0) ok = false;
    } else {
      if (!FilterChooses(file_prefix, name)) continue;
      if (unlinkat(dir.fd(), name, 0) != 0) ok = false;
    }
  }
  return ok;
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
  bool ok;
  {
    DirAt top(open(base.c_str(), kDirOpenFlags));
    if (!top.ok()) return false;
    ok = RemoveEntriesAt(top, base, file_prefix, dir_prefix);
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
  DirAt stream(open(base.c_str(), kDirOpenFlags));
  if (!stream.ok()) return;
  ReportOpened(base);
  while (const dirent* entry = stream.Next()) {
    if (!MatchesPrefix(entry->d_name, prefix)) continue;
    // Measured by the path of the argument, removed relative to the
    // directory that was listed.
    const std::string path = ArgumentEntryPath(dir, entry->d_name);
    if (FitsPathBuffer(path.size())) unlinkat(stream.fd(), entry->d_name, 0);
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
