// Directory and file-system helpers: existence tests, listings, creation and
// removal of files and directories by path.
//
// A directory argument that is listed is taken as "." when empty and without
// one trailing "/" otherwise, so the root written as "/" is a directory that
// cannot be opened. An entry counts as a directory when it can be opened as
// one, links to directories included. Paths of kTbPathMax bytes or more are
// refused with the function's failure result, and entries whose paths would
// reach kTbPathMax bytes are passed over.
//
// None of these keeps state or locks anything; any number of threads may call
// them at once. Nothing here prints, logs or throws.

#ifndef TBJAVA_UTIL_DIRS_H_
#define TBJAVA_UTIL_DIRS_H_

#include <string>
#include <vector>

// 1 if `path` can be opened for reading (a directory counts), else 0; 0 for a
// null or empty path. Rides out a shortage of descriptors like Tbfopen.
int FileExist(const char* path);

// 1 if `path`, without one trailing "/" and then one trailing backslash, can be
// opened as a directory, else 0. Null, "/" and "" give 0.
int DirExist(const char* path);

// Appends the bare names of the entries of `dir` that are directories and do
// not begin with ".", in directory order, keeping those that begin with
// `prefix` (null, "" and "*" keep all). Returns 0 for a null or over-long dir,
// else 1 (also when dir cannot be opened).
int DirList(const char* dir, const char* prefix, std::vector<std::string>* names);

// True unless `dir` can be opened and holds an entry whose name does not begin
// with "." (null, missing and unopenable directories are empty).
bool IsDirEmpty(const char* dir);

// Creates the last component of `path` (mode 0777 less the umask). Returns 1
// if the directory existed already or was created, else 0.
int CreateDir(const char* path);

// Removes entries of `dir`, and with `remove_itself` the whole tree and `dir`
// itself (the filters are then ignored). Otherwise each filter chooses what is
// removed: null every entry of its kind, "" none, "*" every, else a prefix of
// the name. A chosen subdirectory goes with all its contents; subdirectories
// whose names begin with "." are never removed, hidden files are. A symbolic
// link is removed as a file and never followed. Every entry is opened and
// removed relative to the directory that holds it (openat with O_NOFOLLOW,
// unlinkat), never by a path looked up again, so a directory renamed or
// replaced by a link while the removal runs cannot send it outside the tree;
// only `dir` itself is opened, and at the end removed, by its path. Returns
// true when everything asked for was removed (also when `dir` is null or
// missing); it does not stop at the first failure.
bool RemoveDir(const char* dir, bool remove_itself, const char* file_prefix,
               const char* dir_prefix);

// Test seam of RemoveDir and RemoveFiles: when not null, each of them calls
// it with the path of every directory it has opened for removal (as the call
// measures it: the argument without one trailing "/", then "/" and the
// names down to the directory), after opening it and before removing any of
// its entries, so that a test can change the tree at exactly that moment.
// Null unless a test sets it; unset, it costs one test of the pointer for
// each directory.
// REQUIRES: set and cleared only while no RemoveDir or RemoveFiles runs.
extern void (*RemovalOpenedDirHook)(const char* opened_dir);

// unlink(path) unless the path is null or empty; the outcome is not reported.
void RemoveFile(const char* path);

// unlinks every entry of `dir` whose name begins with `prefix` ("*" and ""
// select all, hidden names included), relative to the directory that was
// opened (unlinkat), so that a part of the path swapped during the call
// cannot redirect it; failures, such as on subdirectories, are ignored. Does
// nothing when either argument is null.
void RemoveFiles(const char* dir, const char* prefix);

// The path (`dir`, "/" unless dir is empty or ends in one, name) of the first
// entry in directory order, "." and ".." included, whose name begins with
// `prefix` ("*" and "" select all); empty when none matches, when dir cannot be
// opened or when either argument is null.
std::string GetFirstFileDir(const char* dir, const char* prefix);

// True when the two, cleaned with CleanString and stripped of every "/" and
// backslash, are equal and not empty.
bool CompareWorkDir(std::string first, std::string second);

#endif  // TBJAVA_UTIL_DIRS_H_
