// Directory streams and the listing rules that the directory helpers share.
// Below the name helpers (util/names.h), whose FileList is one of these
// listings: nothing here uses them.

#ifndef TBJAVA_UTIL_DIR_STREAM_H_
#define TBJAVA_UTIL_DIR_STREAM_H_

#include <dirent.h>

#include <string>
#include <vector>

#include "util/path_max.h"

// Owner of one POSIX directory stream; closes it on destruction.
// Not thread-safe: one stream belongs to one caller.
class TbDirStream {
 public:
  explicit TbDirStream(const char* path) : dir_(opendir(path)) {}
  ~TbDirStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  TbDirStream(const TbDirStream&) = delete;
  TbDirStream& operator=(const TbDirStream&) = delete;

  bool ok() const { return dir_ != nullptr; }
  // The next entry, or null at the end. REQUIRES: ok().
  const dirent* Next() { return readdir(dir_); }

 private:
  DIR* dir_;
};

// True when `path` can be opened as a directory (links to directories count).
bool CanOpenAsDir(const char* path);

// The directory of a listing: "." for an empty argument, otherwise the
// argument without one trailing "/". Returns false when the argument does not
// fit a path buffer (kTbPathMax bytes or more).
bool NormaliseListDir(const char* dir, std::string* normalised);

// `dir` + "/" (unless dir ends in one) + `name`.
std::string JoinEntryPath(const std::string& dir, const char* name);

// True when a name filter selects `name`: null, "" and "*" select every name,
// anything else is a case-sensitive prefix.
bool MatchesPrefix(const char* name, const char* prefix);

// The listing behind FileList and DirList: appends the names of the entries of
// `dir` that do not begin with ".", that are directories (want_dirs) or are
// not, and that match `prefix`. Returns 0 for a null or over-long dir, else 1.
int ListDirEntries(const char* dir, const char* prefix, bool want_dirs,
                   std::vector<std::string>* names);

#endif  // TBJAVA_UTIL_DIR_STREAM_H_
