// Path, name and library helpers: case conversion and white-space cleaning of
// names, directory-name normalisation, listing of plain files, case-blind file
// lookup, and thin wrappers over the dynamic loader.
//
// None of these keeps state or locks anything; any number of threads may call
// them at once as long as each call works on its own strings and vectors.
// Nothing here prints, logs or throws.

#ifndef TBJAVA_UTIL_NAMES_H_
#define TBJAVA_UTIL_NAMES_H_

#include <string>
#include <vector>

#include "util/path_max.h"

// Every byte through toupper / tolower (the library sets no locale).
void MakeUpper(std::string& text);
void MakeLower(std::string& text);

// Byte-buffer form: tabs and line feeds become spaces, carriage returns go,
// leading spaces and repeated spaces go (judged on the previous input byte),
// one trailing space goes. Null or empty buffers are left alone.
void CleanString(char* text);
// String form: tabs become spaces, line feeds and carriage returns are
// removed, runs of spaces become one, one leading and one trailing space go.
void CleanString(std::string& text);

// Appends "/" unless the string is empty or already ends in "/".
void AddDirSuffix(std::string& dir);
// Removes one trailing "/", then one trailing backslash.
void RemoveDirSuffix(std::string& dir);
// Turns every backslash into "/".
void SetDirName(std::string& dir);

// Appends the bare names of the entries of `dir` that are not directories and
// do not begin with ".", in directory order, keeping those that begin with
// `prefix` (null, "" and "*" keep all). Returns 0 for a null dir or one of
// kTbPathMax bytes or more, else 1 (also when dir cannot be opened).
int FileList(const char* dir, const char* prefix, std::vector<std::string>* names);

// Finds the stored spelling of the last component of `path` in its directory,
// ignoring ASCII case; on success rewrites `path` as directory + "/" + stored
// name and returns true. The directory part is used exactly as given.
bool GetNoCaseRealFileName(std::string& path);

// dlopen(name, RTLD_LAZY); null for a null or empty name or on failure.
void* MyLoadLibrary(const char* name);
// dlsym; null for a null handle or a null or empty name.
void* MyGetLibFunction(void* library, const char* name);
// dlclose unless null.
void MyFreeLibrary(void* library);

#endif  // TBJAVA_UTIL_NAMES_H_
