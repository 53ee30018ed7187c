// File copy by byte ranges, unique temporary files, line reading and the
// profile file reader.
//
// Every file is opened close-on-exec and rides out a temporary shortage of
// descriptors (see foundation/guarded_open.h). Offsets and lengths are ints.
// Nothing here prints, logs or throws.
//
// Profile files are text files of lines ended by "\n" (optionally "\r\n"):
//
//   [Section]          a header; the section runs to the next line that
//                      begins with "["; text after the "]" is allowed
//   key=value          inside a section; the key begins the line
//
// Section names and keys compare without regard to ASCII case; values keep
// their case. Tabs count as spaces; leading spaces, spaces next to "=", "["
// and "]" and one trailing space are ignored, and a run of spaces counts as
// one, so " [ Main ] " names the section "main" and "Port = 80" gives "80" for
// the key "port". Lines are read whole, however long (a NUL byte ends a
// line's text). Any other line is ignored. Only the first section of the
// wanted name is searched, and in it the first line of the wanted key.

#ifndef TBJAVA_UTIL_FILES_H_
#define TBJAVA_UTIL_FILES_H_

#include <cstdio>
#include <string>

#include "foundation/object.h"

// Held for the whole of each GetTemporaryFile call.
extern TbMutex ProtectTempFile;
// Part of every temporary name; raised by one each time a generated name is
// taken or cannot be created. 0 when the library is loaded.
// REQUIRES: read or written only while holding ProtectTempFile.
extern int TempFileIndex;

// Copies `length` bytes starting at `offset` of the file `source` into the
// file `destination`, which is created or emptied first. A length of -1 means
// up to the end of the source; a longer range than the source holds is cut at
// its end, and a range that starts at or past the end copies nothing.
// Returns 1 on success; 0 for a null or empty path, an offset below 0 or a
// length below -1 (in these cases nothing is opened), or a failed open, seek,
// read, write or close. After a failure the destination keeps what was
// written.
int CopyFileEx(const char* source, const char* destination, int offset, int length);

// The same range copy between two open streams that the caller keeps: the
// source is positioned by the call, the range is written at the destination's
// current position, and neither stream is closed. Returns 1, or 0 for an
// offset below 0, a length below -1, or a failed seek, read or write.
// REQUIRES: both streams are valid; no other thread uses them meanwhile.
int CopyFileEx(FILE* source, FILE* destination, int offset, int length);

// As the path form of CopyFileEx, but the range is added at the end of
// `destination`, which is created if missing.
int AppendFileEx(const char* source, const char* destination, int offset, int length);

// Creates a new, empty file of mode 0600 named
//   directory "/" prefix <hex index> <hex pid> <hex rand()> suffix "." extension
// (the extension's leading "." is optional, an empty one adds nothing) and
// sets `result` to its path. The four parts are used as written: one that
// holds a tab, a line end, a NUL, two spaces in a row or a space at either
// end is refused, never cleaned or cut into another path. The file is created
// atomically: a name that exists in any form, a dangling symbolic link
// included, is skipped and never followed. Returns false, with `result` empty
// and nothing created, for a refused part; when eleven creations have failed
// for another reason (e.g. a missing directory); or when memory ran out. The
// caller owns and removes the file.
// Thread-safe: serialised by ProtectTempFile. Uses (but never seeds) rand().
bool GetTemporaryFile(std::string& result, std::string directory, std::string extension,
                      std::string prefix, std::string suffix);

// Reads the next line of `stream` into `buffer`, at most size - 2 bytes of it;
// a longer line comes back in pieces over several calls. A trailing "\n" and
// then a trailing "\r" are removed. Returns 1 if something was read, 0 at end
// of file, on error, or when `size` is below 3 (no room for a byte; the
// buffer then holds "" if size is 1 or 2).
// REQUIRES: buffer holds `size` bytes; stream is valid.
int freadline(char* buffer, int size, FILE* stream);

// Writes into `output` (of `size` bytes) the value of `key` in `section` of
// the profile file `path`, or `default_value` when the file, the section or
// the key is missing (or memory runs out for the names or a line). Either is
// cut to size - 1 bytes and terminated; a size of 0 writes nothing. Section
// and key are matched whole, however long, as header "[section]" and prefix
// "key=".
// REQUIRES: output, section, key and default_value are not null.
void GetFromProfile(const char* path, char* output, unsigned size, const char* section,
                    const char* key, const char* default_value);

#endif  // TBJAVA_UTIL_FILES_H_
