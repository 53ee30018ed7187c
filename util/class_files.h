// Class files as a directory on a Java class path holds them: the name that
// a class file gives its class, and whether a directory can give the Java VM
// any class at all.
//
// A class path directory D gives the class a/b/C exactly when D/a/b/C.class
// is a class file that names its class a/b/C: a class file anywhere else
// below D (in a directory of its own class path, as a build tree holds them)
// is never found through D.
//
// None of these keeps state or locks anything; any number of threads may call
// them at once. Nothing here prints, logs or throws.

#ifndef TBJAVA_UTIL_CLASS_FILES_H_
#define TBJAVA_UTIL_CLASS_FILES_H_

#include <cstddef>
#include <string>

// Sets *name to the name of the class that the class file `bytes` defines, as
// the class file writes it ("a/b/C", "C" in the unnamed package) and returns
// true; false when `bytes` are no class file or are cut short before the
// name.
bool ReadClassFileName(const char* bytes, size_t size, std::string* name);

// The most entries DirHoldsClasses looks at before it stops.
constexpr int kTbClassScanEntries = 20000;

// True when the directory `dir` holds a class file at the place that its
// class's name gives, at any depth, following links; also when it holds more
// than kTbClassScanEntries entries before one is found (it may hold classes
// further on). False for a directory that holds none, and for one that cannot
// be read. Subdirectories whose names hold a "." are passed over: no package
// name has one. Stops at the first class it finds, and reads each class file
// it meets only as far as its class's name.
bool DirHoldsClasses(const char* dir);

#endif  // TBJAVA_UTIL_CLASS_FILES_H_
