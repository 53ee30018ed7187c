// Where tbhost finds what it runs with: the library's installation
// directory, libtbjava.so itself, and the Java runtime.

#ifndef TBJAVA_HOST_LOCATE_H_
#define TBJAVA_HOST_LOCATE_H_

#include <string>

namespace tbhost {

// The directory part of a path ("." when it has none); trailing slashes are
// ignored.
std::string ParentDir(const std::string& path);

bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);
// True when the directory part of `path` holds an entry named as its last
// component in any letter case.
bool ExistsIgnoringCase(const std::string& path);

// The installation directory, ending in "/": `given` when not empty, else
// the parent of the directory that holds the running executable. Either way
// it must hold Bin/tolbry.jar. False with *error set otherwise.
bool FindInstallDir(const std::string& given, std::string* dir, std::string* error);

// libtbjava.so: `given` when not empty, else <install_dir>libtbjava.so (a
// build tree) or <install_dir>lib/libtbjava.so (an installation).
// REQUIRES: install_dir ends in "/".
bool FindLibrary(const std::string& given, const std::string& install_dir, std::string* path,
                 std::string* error);

// The Java home and its runtime library. The home is `given_home`, else the
// one the runtime library `given_jvm` lies in (<home>/lib/server/libjvm.so),
// else JAVA_HOME, else the home of javac or java on the PATH (symbolic links
// resolved), else /usr/lib/jvm/default-java. The runtime library is
// `given_jvm`, else <home>/lib/server/libjvm.so; it must exist.
// *origin (when not null) tells where the home came from.
bool FindJava(const std::string& given_home, const std::string& given_jvm, std::string* home,
              std::string* jvm, std::string* error, std::string* origin = nullptr);

// The class path that TbInitJava builds for `install_dir` (ending in "/")
// and the Java home `home`: the installation directory, its Bin/tolbry.jar,
// the home's lib directory, Bin, every plain file of Bin whose name holds
// ".jar" (in name order, hidden ones left out), then CLASSPATH when it is
// set. Of the three directories, those for which `holds_classes` (the
// library's) is false are left out, as the library leaves them out; a null
// `holds_classes` keeps them all.
std::string LibraryClassPath(const std::string& install_dir, const std::string& home,
                             bool (*holds_classes)(const char*));

// The version of the Java runtime in `home` as its release file gives it
// (JAVA_RUNTIME_VERSION, else JAVA_VERSION); "" when it has none.
std::string JavaRuntimeVersion(const std::string& home);

}  // namespace tbhost

#endif  // TBJAVA_HOST_LOCATE_H_
