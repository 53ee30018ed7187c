// The Java VM's options as TbInitJava makes them from the host's settings:
// the option text, the class path, the heap checks and the library's own
// switches.

#ifndef TBJAVA_BRIDGE_VM_OPTIONS_H_
#define TBJAVA_BRIDGE_VM_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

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

// What is wrong with the heap settings among `options` (-Xms, -Xmx,
// -XX:InitialHeapSize=, -XX:MaxHeapSize=): one that does not parse or is
// below the 8 MiB that the VM needs, or an initial size above the maximum;
// "" when they are sound. The VM would end the process for these.
std::string TbHeapProblem(const std::vector<std::string>& options);

// The library's own switches among the VM options (they reach the VM too):
// -Dtbjava.keepAttached=true, -Dtbjava.checkLeaks=true, -Dtbjava.metrics=false
// (no figures of the calls) and -Dtbjava.accounting=true (their CPU time and
// allocated bytes), read as Boolean.parseBoolean reads them, and the time limits in milliseconds
// -Dtbjava.shutdownTimeout=N (how long TbFreeJava waits for calls and
// threads) and -Dtbjava.nativeLibraryTimeout=N (how long a load waits for
// the native libraries of destroyed services to be unloaded); the last
// setting counts. `problem` says what is wrong with a time limit that is no
// number of milliseconds (digits, at most a day); "" when all are sound.
struct TbLibrarySwitches {
  bool keep_attached = false;
  bool check_leaks = false;
  bool metrics = true;
  bool accounting = false;
  int shutdown_timeout_ms = 10000;
  int native_library_timeout_ms = 2000;
  std::string problem;
};
TbLibrarySwitches TbReadLibrarySwitches(const std::vector<std::string>& options);

#endif  // TBJAVA_BRIDGE_VM_OPTIONS_H_
