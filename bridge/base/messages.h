// Where the library's own messages go: the framed attach and detach
// messages, the natives' exception lines, and its warnings and reports.

#ifndef TBJAVA_BRIDGE_BASE_MESSAGES_H_
#define TBJAVA_BRIDGE_BASE_MESSAGES_H_

// Hands `text` to the host's message handler when one is set, else writes
// it to standard output as it stands (no line feed is added) and flushes.
// Thread-safe.
void TbMessage(const char* text);

// For the VM's fatal-error handler, where neither memory nor stdio may be
// used: hands `text` to the host's handler when one is set, else writes it to
// standard error with write(2). `text` must outlive the call (a literal).
void TbFatalMessage(const char* text);

// Writes `message` framed by five lines of "*****" above and below, the
// lines separated by single line feeds, as one message.
void PrintFramedMessage(const char* message);

extern "C" {
// Makes `handler` receive every message of the library, one call per
// message with exactly the text that would have been printed; null restores
// standard output. The handler may run on any thread, also on the VM's own
// threads while the process ends, so it must not wait for anything that
// another thread of the process may hold. Thread-safe.
void TbSetMessageHandler(void (*handler)(const char* text));
}

#endif  // TBJAVA_BRIDGE_BASE_MESSAGES_H_
