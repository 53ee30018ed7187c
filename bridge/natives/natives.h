// The native methods through which Java code reaches its thread's host
// object: 20 of class com/ardenwick/tolbry/tbcmd (the host's command object)
// and 18 of class com/ardenwick/tolbry/tbsint (the host's service interface).
//
// Every native but Int_GetCommandHandle takes the handle that
// Int_GetCommandHandle returned: the address of the calling thread's context.
// A handle that is not the calling thread's own live context, or a context
// without a host object, gets the native's default result. No exception ever
// reaches Java: one thrown by the host is printed, reported to the host as a
// REPORT_EXCEPTION command, and turned into an empty result; a failure of the
// library's own (no memory for a text) gives the native's default quietly.
// Each native is exported twice: under the JNI name of the packaged class
// (registered) and under that of a default-package class of the same simple
// name, whose handle is a Java int.
//
// Beside them the archive's Java API has natives of its own, registered only:
// the handle of ServiceCommand and ServiceInterface (callHandle), stamped with
// the call it belongs to, which the natives above check: such a handle used by
// its thread once that call is not the innermost one raises
// IllegalStateException (the one exception they raise, and only for such
// handles); and HostMessages.message, the library's message channel.

#ifndef TBJAVA_BRIDGE_NATIVES_NATIVES_H_
#define TBJAVA_BRIDGE_NATIVES_NATIVES_H_

#include <jni.h>

// Registers both native tables, tbsint first, with the classes found through
// `env`, then the Java API's natives where the archive has them. False when
// a class of the tables is missing or the VM refuses a table (an exception
// may then be pending).
bool RegisterBridgeNatives(JNIEnv* env);

#endif  // TBJAVA_BRIDGE_NATIVES_NATIVES_H_
