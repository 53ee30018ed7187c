// The Java VM of the process: its creation from the host's settings, its
// destruction, and the global state of the Java runtime.

#ifndef TBJAVA_BRIDGE_JVM_H_
#define TBJAVA_BRIDGE_JVM_H_

#include <jni.h>

#include <string>
#include <vector>

#include "bridge/tbjava.h"

using TbCreateJavaVMFunc = jint (*)(JavaVM**, void**, void*);

extern "C" {
// The VM; null while none exists.
extern JavaVM* jvm;
// The opened Java runtime library; null while none is open.
extern void* hJvm;
// JNI_CreateJavaVM of the runtime library, as last found.
extern TbCreateJavaVMFunc CreateJavaVM;
// The installation directory, ending in "/" unless empty. Written only by
// TbInitJava.
extern std::string TolbryDirHere;
}

// True when the option text of TbInitJava set -Dtbjava.keepAttached=true: a
// host thread that the library attached then stays attached after its
// outermost call (as a daemon thread) until it ends or calls TbDetachThread.
bool TbKeepsThreadsAttached();

// Most options that the option text of TbInitJava contributes.
constexpr size_t kTbMaxUserOptions = 100;

// Splits the option text of TbInitJava into VM options: tokens separated by
// spaces, a token beginning with a double quote runs to the next quote that no
// backslash precedes (or to the end of the text). Tokens that set the class
// path, the Java home, -Xrs or a heap size are dropped, whatever their case:
// TbInitJava supplies those itself. Stops at kTbMaxUserOptions options.
std::vector<std::string> ScanOptionText(const char* text);

// The "-Djava.class.path=" option: the installation directory, its
// Bin/tolbry.jar, the Java library directory, its Bin directory, every plain
// file of Bin whose name contains ".jar", then CLASSPATH when it is set.
std::string BuildClassPathOption(const std::string& install_dir, const std::string& java_lib_dir);

#endif  // TBJAVA_BRIDGE_JVM_H_
