// Public interface of libtbjava for hosts: the host objects that the library
// calls back, and the exported entry points. Installed as <tbjava/tbjava.h>;
// "bridge/tbjava.h" forwards here.
//
// Threading rules for hosts:
// - TbInitJava is called once, before any other entry point; it must not
//   overlap TbFreeJava or any other entry point. TbFreeJava makes calls that
//   begin after it fail at once, waits for the calls in flight to return,
//   destroys the services, waits for the VM's threads that are no daemons to
//   end (DestroyJavaVM would wait for them without end), and then destroys
//   the VM; called from inside a call (a host callback) it does nothing.
// - TbFreeJava waits for those calls and threads, all in all, at most the
//   time limit -Dtbjava.shutdownTimeout=MILLISECONDS of the option text of
//   TbInitJava (10000 by default). When it is up, TbFreeJava names each
//   call still inside the library and each such thread through the message
//   channel (TbSetMessageHandler) and returns without destroying the VM:
//   the process can end, but every later call fails, and so does a later
//   TbInitJava.
// - TbsCommand, TbsRender, TbReplaceService, TbRunMethod and TbDetachThread
//   may be called from any host thread, any number at once. A host operation
//   called from Java may re-enter the library on the same thread.
// - A thread that the host attached to the VM itself stays attached: the
//   library never detaches it (but for TbDetachThread), and its JNIEnv stays
//   valid. A thread that the library attached is named
//   "tbjava-host-<thread id>" in Java and detached when its outermost call
//   returns, unless the option text of TbInitJava holds
//   -Dtbjava.keepAttached=true: then it stays attached, as a daemon thread,
//   until it ends or calls TbDetachThread.
// - The thread that calls TbInitJava is attached when it creates the VM, as
//   one the library attached: the end of its first call detaches it (unless
//   threads are kept attached). Until then it is a thread that is no daemon,
//   which TbFreeJava on another thread waits for (see above), so call
//   TbFreeJava from that thread or after it is detached; the library
//   detaches it by itself when it ends.
// - TbDetachThread inside a call (a host callback) takes effect when the
//   outermost call returns.
// - Host objects are only called during the entry point that received them;
//   the library never stores, owns or frees them.
// - Cancellation (pthread_cancel, TbTask::Kill) of a thread inside the
//   library is held off until its outermost entry point returns: no unwind
//   starts inside the library or the Java VM, and host callbacks run with
//   cancellation disabled. Each entry point is a cancellation point as it
//   returns, where a request made meanwhile is acted on. A host callback
//   must not end its thread itself (pthread_exit): under Java code that
//   unwind would cross the VM's frames.
// - After fork(), a child of a process whose threads used the library cannot
//   use it: its entry points fail with a reason (TbFreeJava does nothing).
// - The library stays loaded once a thread has used it (it pins itself
//   with RTLD_NODELETE), since the ends of threads run its clean-up; dlclose
//   then does not unmap it.
//
// Texts are NUL-terminated UTF-8. A "fetch" operation writes its value with the
// NUL into `buffer` when it fits in `size` bytes and, whenever `needed` is not
// null, stores the value's length in bytes (NUL not counted) there.

#ifndef TBJAVA_TBJAVA_H_
#define TBJAVA_TBJAVA_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The host's object for one service command, passed to TbsCommand. The order
// of the virtual operations is part of the binary interface: do not reorder.
class TbServiceCommand {
 public:
  virtual void SetError(const char* text, int code, const char* detail) = 0;
  // Runs a host command line and keeps its output: the line
  // "TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|" fetches that output again
  // without running anything. Must accept a null buffer, size 0 and a null
  // needed (the library reports exceptions that way). Returns true when done.
  virtual bool Command(const char* line, char* buffer, int size, int* needed) = 0;
  virtual bool GetSessionId(char* buffer, int size, int* needed) = 0;
  virtual bool GetClass(char* buffer, int size, int* needed) = 0;
  virtual bool GetCommand(char* buffer, int size, int* needed) = 0;
  virtual bool GetInContainer(char* buffer, int size, int* needed) = 0;
  virtual bool GetOutContainer(char* buffer, int size, int* needed) = 0;
  virtual bool GetLanguage(char* buffer, int size, int* needed) = 0;
  virtual bool GetMachineName(char* buffer, int size, int* needed) = 0;
  virtual bool GetMachineUser(char* buffer, int size, int* needed) = 0;
  virtual bool GetError(const char* name, char* buffer, int size, int* needed) = 0;
  virtual int GetNumParameters() = 0;
  // 0 client, 1 browser, 2 procedure, 3 service, 4 server.
  virtual int GetSource() = 0;
  virtual bool ParameterExist(const char* name) = 0;
  // Must also accept a null buffer with size 0 (only needed is stored) and a
  // null needed.
  virtual bool GetParameter(const char* name, char* buffer, int size, int* needed) = 0;
  virtual bool GetParameterName(int index, char* buffer, int size, int* needed) = 0;
  virtual void AddHttpHeader(const char* name, const char* value) = 0;
  // Not called by the library (it takes two slots of the table).
  virtual ~TbServiceCommand() {}
  // `cls` and `command` are null when the Java caller passed an empty text;
  // `source` is -1 for a name outside the source table.
  virtual bool IsCommand(const char* cls, const char* command, int source) = 0;
};

// The host's object for a direct method run, passed to TbRunMethod. The order
// of the virtual operations is part of the binary interface: do not reorder.
class TbServiceInterface {
 public:
  // Not called by the library (it takes the first two slots of the table).
  virtual ~TbServiceInterface() {}
  virtual void SetError(const char* text) = 0;
  virtual void SetErrorEx(const char* text, const char* detail, int code, const char* extra) = 0;
  // Same contract as TbServiceCommand::Command.
  virtual bool Command(const char* line, char* buffer, int size, int* needed) = 0;
  virtual bool GetSessionId(char* buffer, int size, int* needed) = 0;
  virtual bool GetService(char* buffer, int size, int* needed) = 0;
  virtual bool GetClass(char* buffer, int size, int* needed) = 0;
  virtual bool GetCommand(char* buffer, int size, int* needed) = 0;
  virtual bool GetInContainer(char* buffer, int size, int* needed) = 0;
  virtual bool GetOutContainer(char* buffer, int size, int* needed) = 0;
  virtual bool GetLanguage(char* buffer, int size, int* needed) = 0;
  virtual bool GetError(const char* name, char* buffer, int size, int* needed) = 0;
  virtual int GetNumParameters() = 0;
  virtual int GetSource() = 0;
  virtual bool ParameterExist(const char* name) = 0;
  virtual bool GetParameter(const char* name, char* buffer, int size, int* needed) = 0;
  virtual bool GetParameterName(int index, char* buffer, int size, int* needed) = 0;
};

// The host's renderer for one render, passed to TbsRender. The order of the
// virtual operations is part of the binary interface: do not reorder.
// Texts are never null; pointers handed to SetError and SetContentType are
// valid only during the call.
class TbRendererInt {
 public:
  virtual const char* GetInputBuffer() = 0;
  // Asked twice per render, before and after GetInputBuffer: must not change.
  virtual int GetInputSize() = 0;
  virtual const char* GetFourthText() = 0;
  virtual const char* GetFirstText() = 0;
  // A writable buffer of at least `size` bytes for the output.
  virtual char* AllocOutputBuffer(int64_t size) = 0;
  // Not called by the library (it takes two slots of the table).
  virtual ~TbRendererInt() {}
  virtual const char* GetSecondText() = 0;
  virtual const char* GetThirdText() = 0;
  // The render's error text; "" at the start of every render.
  virtual void SetError(const char* text) = 0;
  virtual void SetContentType(const char* type) = 0;
  // Not called by the library.
  virtual const char* GetContentType() = 0;
  // Called once per render, after the input and texts were taken.
  virtual void BeginRender() = 0;
};

// The JNI header's VM type, for the exported handle below.
struct JavaVM_;

// The figures of the calls into services (TbGetServiceStats). Indexes of
// TbServiceStats::begun, by what the call was:
enum {
  TB_CALL_INIT,     // TbsCommand TB_INIT_SERVICE
  TB_CALL_COMMAND,  // TbsCommand, an ordinary command
  TB_CALL_EXIT,     // TbsCommand TB_EXIT_SERVICE
  TB_CALL_RENDER,   // TbsRender
  TB_CALL_RUN,      // TbRunMethod
  TB_CALL_KINDS
};
// Indexes of TbServiceStats::failed, by why the call failed:
enum {
  TB_FAILED_RETURNED_FALSE,   // the method returned false (a direct run's: not 0; a render refused)
  TB_FAILED_THREW,            // the method, or the service's constructor, threw
  TB_FAILED_NOT_FOUND,        // no service of the name; the class could not be loaded
  TB_FAILED_METHOD_MISSING,   // the class has no such method (Command, Render, main...)
  TB_FAILED_OTHER,            // the library could not make the call
  TB_FAILURE_CAUSES
};
// TbServiceStats::kind.
enum { TB_STATS_SERVICE, TB_STATS_CLASS, TB_STATS_TOTAL };
// Latency buckets: TbStatsSnapshot::bucket_end_ns gives where each ends.
#define TB_STATS_BUCKETS 137
// TbGetServiceStats: the figures since the previous read with this flag.
#define TB_STATS_DELTA 1

// The figures of one service name, of one class run directly, or of the
// whole process, over the snapshot's window. Calls that the library refuses
// before they reach a service (no VM, shutting down, a thread that cannot be
// attached, a TB_INIT_SERVICE without a usable service path, a method
// specification that does not parse) are not counted.
typedef struct TbServiceStats {
  const char* name;        // the service's name, the class's for direct runs, "" for the totals
  const char* class_name;  // the class of the service's latest instance, or ""
  int kind;                // TB_STATS_SERVICE, TB_STATS_CLASS or TB_STATS_TOTAL
  int loaded;              // instances of the service loaded now
  uint64_t begun[TB_CALL_KINDS];
  uint64_t succeeded;
  uint64_t failed[TB_FAILURE_CAUSES];
  uint64_t in_flight;      // begun and not yet ended, now (whatever the window)
  // The counts above are exact. Wall time of the calls that ended in the
  // window, from the call's start inside the library (its thread attached)
  // to its end: the total, the longest, percentiles interpolated in the
  // buckets (within 19%), and the buckets themselves. Every call is timed
  // but the commands and renders of a service whose calls take less than
  // 2 us on the average on their thread: of those one in 8 is timed and
  // counts for 8 in total_ns and in the buckets (which then add up to about
  // the calls, not exactly), and max_ns is the longest timed one. `timed`
  // says how many calls were timed.
  uint64_t total_ns;
  uint64_t max_ns;
  uint64_t p50_ns, p90_ns, p99_ns, p999_ns;
  uint64_t buckets[TB_STATS_BUCKETS];
  // With -Dtbjava.accounting=true, else 0: the calls measured, and the CPU
  // time and bytes allocated on their threads by all the calls, estimated
  // from the measured ones (each counts for the inverse of its chance to be
  // measured); the tasks run through ServiceExecutors outside any call, and
  // their CPU time and bytes, measured each.
  uint64_t measured;
  uint64_t cpu_ns;
  uint64_t allocated_bytes;
  uint64_t tasks;
  uint64_t task_cpu_ns;
  uint64_t task_allocated_bytes;
  uint64_t timed;  // calls whose wall time was read (see total_ns)
} TbServiceStats;

typedef struct TbStatsSnapshot {
  uint32_t entry_size;  // sizeof(TbServiceStats) in the library; later versions append fields
  uint32_t count;       // entries: services by name, classes by name, then the totals
  int delta;            // 1: the window began with the previous delta read
  int accounting;       // 1: accounting is on
  uint64_t window_ns;   // how long the window is (since the VM started, the last reset or read)
  uint64_t bucket_end_ns[TB_STATS_BUCKETS];  // bucket i holds durations below bucket_end_ns[i]
  TbServiceStats* entries;
} TbStatsSnapshot;

extern "C" {

// The process's Java VM while one runs (null otherwise), for hosts that ask
// the VM questions of their own through JNI (include <jni.h> to use it).
extern JavaVM_* jvm;

// Starts the Java VM: installation directory (required), initial and maximum
// heap options (complete option texts such as "-Xms64m"; null or "" leaves
// them out), Java home and runtime library path (null or "": defaults under
// the installation directory), and further VM options as one text (tokens
// separated by spaces, "double quotes" group). Returns 1 when a VM exists on
// return, 0 when none could be created; TbGetLastError says why, with the
// last lines of what the VM said.
// - Options that the VM may answer by ending the process while it is
//   created (any option outside a list known to be safe, and _JAVA_OPTIONS
//   or JAVA_TOOL_OPTIONS in the environment) are first tried on a VM in a
//   short-lived child process, the helper lib/tbjava/tbjava-vm-trial beside
//   the library; when that VM ends, TbInitJava returns 0 and the process
//   lives. -Dtbjava.tryOptions=false gives the options to the VM at once.
// - A call while a VM runs returns 1 and changes nothing; when its
//   arguments differ from the running VM's, TbGetLastError names them.
// - When the VM starts from a Java home that holds no usable runtime,
//   TbInitJava returns 1 and TbGetLastError holds the warning.
// - A switch of the library (-Dtbjava.keepAttached, -Dtbjava.checkLeaks,
//   -Dtbjava.tryOptions: true or false; -Dtbjava.shutdownTimeout,
//   -Dtbjava.nativeLibraryTimeout, -Dtbjava.leftoverGraceMillis:
//   milliseconds) with another value makes it return 0.
int TbInitJava(const char* install_dir, const char* initial_heap, const char* max_heap,
               const char* java_home, const char* runtime_library, const char* options);

// Destroys all services, all thread contexts and the VM, and closes the
// runtime library; or, when calls or threads that are no daemons outlast
// its time limit, names them and leaves the VM running. See the threading
// rules above.
void TbFreeJava();

// Releases the calling thread's context and detaches it from the VM. Always 1.
int TbDetachThread();

// Runs one service command: TB_INIT_SERVICE (class "SYSTEM", source server)
// loads the service named by the parameter "TB_JAVA_SERVICE_PATH" and runs
// its Init, TB_EXIT_SERVICE runs Exit and forgets it, any other command runs
// Command. The service is the one named by "TB_JAVA_SERVICE_NAME". While the
// Java method runs, `command` is the calling thread's current host object.
// 1 on success, 0 on failure.
int TbsCommand(TbServiceCommand* command);

// Replaces the service named by the parameter "TB_JAVA_SERVICE_NAME" of
// `command` by a new instance of the class that its "TB_JAVA_SERVICE_PATH"
// names (loaded as TB_INIT_SERVICE loads one), so that every call finds
// either the old instance or the new one, and the new one only once its
// Init has returned true:
// 1. The new instance is loaded and its Init runs. If either fails, the call
//    fails (TbGetLastError says why) and the instance registered under the
//    name, if any, stays and serves on, untouched.
// 2. The new instance is registered under the name in one step: calls that
//    begin from then on find it.
// 3. The call waits until the calls that found the old instance have
//    returned, at most `drain_ms` milliseconds (negative: without a limit),
//    then runs the old instance's Exit and destroys it. A failing Exit, and
//    calls that outlast the wait, are named through the message channel
//    (TbSetMessageHandler); in the latter case the old instance is
//    destroyed without its Exit once its last call has returned.
// Init and Exit run with `command` as the calling thread's current host
// object. With no service under the name, this is TB_INIT_SERVICE, but a
// service already there is replaced rather than kept. Replacements of one
// name may overlap: each waits for the instance that it unregistered.
// Fails at once, changing nothing, when called from inside a call of the
// instance that it would replace (a host callback), which could not return
// before that instance exits. 1 once the new instance is registered (also
// when the old one's Exit failed), 0 on failure.
int TbReplaceService(TbServiceCommand* command, int drain_ms);

// What the calling thread's last TbsRender (or TbRender) at this call
// depth was told of its answer by the service's Render, for hosts that answer
// over HTTP: returns the status that Render set with tbrend.setStatus, 0
// when it set none (the host chooses: 200 for a render that succeeded, its
// own status for one that failed); *headers (when `headers` is not null)
// receives the headers that Render added with tbrend.addHeader, one
// "Name: value\n" line a header in their order, "" for none. Both hold for a
// render that succeeded and for one that Render refused (TbsRender returned 0
// with the service's reason); a render that threw, or that failed before its
// Render ran, leaves 0 and "". Java checks both as they are set: a status
// from 100 to 599, a header name that is an HTTP token other than
// Content-Type and Content-Length, a value without line breaks. Only what
// the rendering thread sets on the render's own tbrend object counts: a
// tbrend that the service made or kept, or a call from another thread,
// keeps what it set to itself. The text stays valid until the thread's next
// TbsRender at this depth. Calls no Java code; a render that sets neither
// costs no JNI call for them.
int TbGetRenderResponse(const char** headers);

// Why the calling thread's last call of TbInitJava, TbsCommand, TbsRender,
// TbReplaceService, TbRunMethod, TbCheckService or TbDumpThreads failed: one
// line naming what failed and with what, followed by the Java stack trace
// (at most 30 lines) when a Java exception was the cause; "" after a call
// that succeeded, but for the notes of a TbInitJava that succeeded (see
// there). The text stays valid until the thread's next call of the library.
const char* TbGetLastError();

// Sends the library's messages (the framed attach messages, the natives'
// exception lines, its warnings and reports, the reports that the Java VM
// ends or aborts the process, thread dumps) and what the Java VM prints to
// its standard streams (one message a line, with its line feed) to
// `handler`, one call per message with exactly the text that would have been
// printed, instead of standard output (the VM's lines: the stream it names;
// the abort report: standard error, written with write(2)); null restores
// that. The handler may run on any thread, also on one of the VM's own while
// it holds locks of its own, while the process ends, and inside the VM's
// fatal-error handling: it must not wait for anything another thread may
// hold, and must not call the library or the VM.
void TbSetMessageHandler(void (*handler)(const char* text));

// Writes a full thread dump of the Java VM through the message channel
// (TbSetMessageHandler), as one message: every Java thread with its state,
// its stack, the monitors it holds or waits for and the ownable
// synchronizers it holds, as `jcmd PID Thread.print -l` shows it. The VM
// runs with -Xrs, so it prints no dump on SIGQUIT itself: a host that wants
// one calls this, from any thread but not from a signal handler (it runs
// Java code). Attaches the calling thread for the call when needed. 1 when
// the dump was written, 0 (TbGetLastError says why) when no VM runs or the
// VM could not make it.
int TbDumpThreads();

// The library's version, "MAJOR.MINOR.PATCH".
const char* TbGetVersion();

// A snapshot of the figures of the calls into services: one entry per
// service name initialised so far and per class run directly, then the
// process's totals (which also count calls for names that never were a
// service). A service that exits and is initialised again goes on in the
// same entry. Without flags the window runs since the library was loaded or
// last reset (TbResetServiceStats); with TB_STATS_DELTA since the previous
// read with that flag, which this read ends (one host's reader should own
// the deltas). The numbers come from counters that each thread keeps for
// itself, summed here: a call that ends while the snapshot is taken is
// counted in this window or the next, and may be missing from the next
// window's maximum. Null only without memory. Free it with
// TbFreeServiceStats. Thread-safe; takes a lock that a thread's first call
// into the library also takes; works without a VM (before TbInitJava and
// after TbFreeJava).
TbStatsSnapshot* TbGetServiceStats(int flags);
void TbFreeServiceStats(TbStatsSnapshot* snapshot);
// Starts every window anew: both the figures since the reset and the
// deltas count from now on. Thread-safe.
void TbResetServiceStats(void);

// Checks the class of a service path ("location/Class", as the parameter
// TB_JAVA_SERVICE_PATH names it) as TB_INIT_SERVICE would load it, without
// running Init: the class is loaded through a class loader of its own over
// its location and the jars beside it, its static initialisers and its
// constructor run, and the methods that the library calls (Init, Command,
// Exit, Render) are looked for, naming the near misses of those missing.
// No host object is current meanwhile. *report (when `report` is not null)
// receives the findings, one line each, or "" when the class did not load;
// the text stays valid until the thread's next call of the library. 1 when
// TB_INIT_SERVICE would go on to run Init; 0 otherwise, and TbGetLastError
// says why, as the init would.
int TbCheckService(const char* service_path, const char** report);

// Loads the class of a method specification ("location/Class:method", the
// method "main" when none is named), runs that method ("()I", 0 is
// success) with `service_interface` (a TbServiceInterface*) as the current
// host object, and unloads the class again. 1 when the method returned 0.
// C++ hosts call the typed form below.
int TbRunMethod(const char* specification, void* service_interface);

}  // extern "C"

// Renders through the service initialised under `service_name`: `renderer`
// is a TbRendererInt*. 1 when the service rendered. Exported under its C++
// name, _Z9TbsRenderPvPKc. C++ hosts call the typed form below.
int TbsRender(void* renderer, const char* service_name);

// The typed forms of TbsRender and TbRunMethod, for C++ hosts: they forward
// to the exported functions above (inline, so the library exports nothing
// more), and a host object of another family does not compile: a
// TbServiceCommand or TbServiceInterface is no renderer, a TbServiceCommand
// or TbRendererInt no service interface. (The library called such an object
// through the slots of the other class.) The untyped forms stay for C and
// for hosts that hold their objects as void*; where the library can tell an
// object of the wrong family, because it is one the calling thread's call
// serves already, it fails with a reason.
inline int TbsRender(TbRendererInt* renderer, const char* service_name) {
  return TbsRender(static_cast<void*>(renderer), service_name);
}
inline int TbsRender(std::nullptr_t, const char* service_name) {
  return TbsRender(static_cast<void*>(nullptr), service_name);
}
int TbsRender(TbServiceCommand* renderer, const char* service_name) = delete;
int TbsRender(TbServiceInterface* renderer, const char* service_name) = delete;

inline int TbRunMethod(const char* specification, TbServiceInterface* service_interface) {
  return TbRunMethod(specification, static_cast<void*>(service_interface));
}
inline int TbRunMethod(const char* specification, std::nullptr_t) {
  return TbRunMethod(specification, static_cast<void*>(nullptr));
}
int TbRunMethod(const char* specification, TbServiceCommand* service_interface) = delete;
int TbRunMethod(const char* specification, TbRendererInt* service_interface) = delete;

#endif  // TBJAVA_TBJAVA_H_
