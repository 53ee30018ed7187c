// What the Java VM says: the hook through which it prints (the JNI option
// "vfprintf"), which hands its lines to the library's message channel, and
// the record of what it said while it was created, whose last lines join
// the reason of a failed start.
//
// The hook runs on any of the VM's threads at any time: while the VM holds
// locks of its own (its output lock, a log's), inside a safepoint, while it
// ends the process or aborts, inside its fatal-error handling. So it takes
// no lock, allocates no memory, and uses neither the VM nor stdio for the
// standard streams: a text is formatted on the caller's stack, lines are put
// together in a fixed set of slots that threads claim with an atomic
// exchange, and the record is a fixed ring of atomic bytes.
//
// Without a host handler the hook writes what it gets at once, with
// write(2), to the descriptor of the standard stream that the VM named, as
// the VM does without a hook. With one, the handler gets each line whole,
// with its line feed (a line longer than 512 bytes in pieces; a thread that
// finds all 16 slots taken by other threads' unfinished lines hands over
// its pieces as they come; a thread that ends in the middle of a line
// leaves it in its slot, to a later thread with the same pthread_t). What
// the VM writes to files of its own (a -Xlog file) goes there with
// vfprintf, as without the hook.

#ifndef TBJAVA_BRIDGE_VM_VM_OUTPUT_H_
#define TBJAVA_BRIDGE_VM_VM_OUTPUT_H_

#include <jni.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

// The VM's vfprintf hook: the extra information of the option "vfprintf".
// Returns what vfprintf would.
jint JNICALL TbVmPrint(FILE* stream, const char* format, va_list args);

// Keeps the last 4 KiB of what the VM prints to its standard streams from
// now on, until TbEndVmRecord, which returns it (without the broken line
// at its front when more was printed).
// REQUIRES: one thread at a time calls these (TbInitJava).
void TbBeginVmRecord();
std::string TbEndVmRecord();

// The last lines of `said`, what a VM printed, as the end of one line of a
// reason: up to `max_lines` lines that say something (blank lines, lone "#"
// and the frames of Java stack traces left out), trimmed and joined with
// "; ", the earliest dropped while they are longer than `max_bytes` (a last
// line that is longer still is cut at its end). "" when nothing is left.
std::string TbLastVmLines(const std::string& said, size_t max_lines = 6, size_t max_bytes = 600);

// Hands `said`, what a VM in another process printed, to the message
// channel, one message a line.
void TbPassOnVmOutput(const std::string& said);

#endif  // TBJAVA_BRIDGE_VM_VM_OUTPUT_H_
