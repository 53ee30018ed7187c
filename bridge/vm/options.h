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
// file of Bin whose name contains ".jar" (in name order), then CLASSPATH when
// it is set. Of the three directories only those that hold classes
// (DirHoldsClasses) are named: the others give a lookup nothing, and a class
// data archive (-XX:ArchiveClassesAtExit) cannot be made over a class path
// with a directory that holds anything. CLASSPATH stays as it is set.
std::string BuildClassPathOption(const std::string& install_dir, const std::string& java_lib_dir);

// What is wrong with the heap settings among `options` (-Xms, -Xmx,
// -XX:InitialHeapSize=, -XX:MaxHeapSize=): one that does not parse or is
// below the 8 MiB that the VM needs, or an initial size above the maximum;
// "" when they are sound. The VM would end the process for these.
std::string TbHeapProblem(const std::vector<std::string>& options);

// The library's own switches among the VM options (they reach the VM too):
// -Dtbjava.keepAttached, -Dtbjava.checkLeaks, -Dtbjava.tryOptions,
// -Dtbjava.metrics (the figures of the calls, true by default) and
// -Dtbjava.accounting (their CPU time and allocated bytes), true or false in
// any letter case, and the time limits in milliseconds
// -Dtbjava.shutdownTimeout=N (how long TbFreeJava waits for calls and
// threads), -Dtbjava.nativeLibraryTimeout=N (how long a load waits for the
// native libraries of destroyed services to be unloaded) and
// -Dtbjava.leftoverGraceMillis=N (read by the archive's leftover check); the
// last setting counts. `problem` says what is wrong with a switch that is
// neither true nor false, or a time limit that is no number of milliseconds
// (digits, at most a day); "" when all are sound. Other tbjava.* names are
// left alone: code on the Java side may read them.
struct TbLibrarySwitches {
  bool keep_attached = false;
  bool check_leaks = false;
  // Options that may make the VM end the process are tried in a child
  // process first (TbOptionsToTryFirst).
  bool try_options = true;
  bool metrics = true;
  bool accounting = false;
  int shutdown_timeout_ms = 10000;
  int native_library_timeout_ms = 2000;
  std::string problem;
};
TbLibrarySwitches TbReadLibrarySwitches(const std::vector<std::string>& options);

// Why the Java VM might end the process while it is created with
// `options` (the heap options and the option text's; not the class path,
// Java home and -Xrs that TbInitJava adds): each option outside the list of
// those known to fail, if at all, with an error that JNI_CreateJavaVM
// returns, and each of the environment variables _JAVA_OPTIONS and
// JAVA_TOOL_OPTIONS that is set, through which the VM takes options of its
// own (as "NAME=value"). Empty when the options can go to the VM at once.
// A heap size counts as safe up to the machine's memory, and only after
// TbHeapProblem found nothing wrong with it.
std::vector<std::string> TbOptionsToTryFirst(const std::vector<std::string>& options);

#endif  // TBJAVA_BRIDGE_VM_OPTIONS_H_
