// Where the library's own messages go: the framed attach and detach
// messages, the natives' exception lines, its warnings and reports, and what
// the Java VM prints (bridge/vm/vm_output.h).

#ifndef TBJAVA_BRIDGE_BASE_MESSAGES_H_
#define TBJAVA_BRIDGE_BASE_MESSAGES_H_

#include <cstddef>

// Hands `text` to the host's message handler when one is set, else writes
// it to standard output as it stands (no line feed is added) and flushes.
// Thread-safe.
void TbMessage(const char* text);

// For the VM's fatal-error handler, where neither memory nor stdio may be
// used: hands `text` to the host's handler when one is set, else writes it to
// standard error with write(2). `text` must outlive the call (a literal).
void TbFatalMessage(const char* text);

// The host's message handler, or null when messages go to the standard
// streams. Takes no lock.
using TbMessageHandler = void (*)(const char* text);
TbMessageHandler TbCurrentMessageHandler();

// Writes all of `size` bytes of `data` to `fd` with write(2), as far as the
// descriptor takes them: no lock, no memory, so that any thread may call it
// at any time, also inside the VM's fatal-error handling.
void TbWriteRaw(int fd, const char* data, size_t size);

// Writes `message` framed by five lines of "*****" above and below, the
// lines separated by single line feeds, as one message.
void PrintFramedMessage(const char* message);

extern "C" {
// Makes `handler` receive every message of the library and every line that
// the Java VM prints to its standard streams, one call per message with
// exactly the text that would have been printed; null restores the
// standard streams. The handler may run on any thread, also on the VM's own
// threads while the process ends or the VM aborts, so it must not wait for
// anything that another thread of the process may hold, nor call the
// library or the VM. Thread-safe.
void TbSetMessageHandler(void (*handler)(const char* text));
}

#endif  // TBJAVA_BRIDGE_BASE_MESSAGES_H_
