#include "bridge/vm/vm_output.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridge/base/messages.h"

namespace {

// A text that the VM formats is formatted into this much of the stack; the
// VM hands long texts over as "%.*s" or "%s", which need no formatting.
constexpr size_t kFormatBytes = 2048;

// The unfinished line of one thread. Only the thread that owns the slot
// (owner, its pthread_self) touches length and text; it claims a free slot
// with an acquiring exchange and frees it with a releasing store, so the
// next owner finds it empty.
constexpr size_t kLineBytes = 512;
constexpr size_t kLineSlots = 16;
struct LineSlot {
  std::atomic<uintptr_t> owner{0};
  size_t length = 0;
  char text[kLineBytes + 1];
};
LineSlot line_slots[kLineSlots];

uintptr_t Self() { return static_cast<uintptr_t>(pthread_self()); }

LineSlot* OwnSlot(uintptr_t self) {
  for (LineSlot& slot : line_slots) {
    if (slot.owner.load(std::memory_order_relaxed) == self) return &slot;
  }
  return nullptr;
}

LineSlot* ClaimSlot(uintptr_t self) {
  for (LineSlot& slot : line_slots) {
    uintptr_t free = 0;
    if (slot.owner.compare_exchange_strong(free, self, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      return &slot;
    }
  }
  return nullptr;
}

// Hands `size` bytes to `handler` in NUL-terminated pieces copied onto the
// stack.
void HandOver(TbMessageHandler handler, const char* data, size_t size) {
  char piece[kLineBytes + 1];
  while (size > 0) {
    const size_t length = std::min(size, kLineBytes);
    memcpy(piece, data, length);
    piece[length] = '\0';
    handler(piece);
    data += length;
    size -= length;
  }
}

// Hands what the calling thread printed to `handler` a whole line at a
// time: an unfinished line waits in the thread's slot for its end.
void HandLines(TbMessageHandler handler, const char* data, size_t size) {
  const uintptr_t self = Self();
  LineSlot* slot = OwnSlot(self);
  while (size > 0) {
    const char* newline = static_cast<const char*>(memchr(data, '\n', size));
    const size_t piece = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : size;
    if (slot == nullptr && newline == nullptr) slot = ClaimSlot(self);
    if (slot == nullptr) {
      // A whole line, or no slot left for the start of one.
      HandOver(handler, data, piece);
    } else {
      const char* from = data;
      size_t left = piece;
      while (left > 0) {
        if (slot->length == kLineBytes) {
          slot->text[kLineBytes] = '\0';
          handler(slot->text);
          slot->length = 0;
        }
        const size_t length = std::min(left, kLineBytes - slot->length);
        memcpy(slot->text + slot->length, from, length);
        slot->length += length;
        from += length;
        left -= length;
      }
      if (newline != nullptr) {
        slot->text[slot->length] = '\0';
        handler(slot->text);
        slot->length = 0;
        slot->owner.store(0, std::memory_order_release);
        slot = nullptr;
      }
    }
    data += piece;
    size -= piece;
  }
}

// The record of what the VM printed: a ring whose bytes writers reserve
// with one fetch_add each.
constexpr size_t kRecordBytes = 4096;
std::atomic<bool> recording{false};
std::atomic<uint64_t> record_end{0};
std::atomic<char> record[kRecordBytes];

void Record(const char* data, size_t size) {
  if (!recording.load(std::memory_order_acquire)) return;
  const uint64_t at = record_end.fetch_add(size, std::memory_order_acq_rel);
  for (size_t i = size > kRecordBytes ? size - kRecordBytes : 0; i < size; ++i) {
    record[(at + i) % kRecordBytes].store(data[i], std::memory_order_relaxed);
  }
}

// A line of what the VM printed that says nothing for a reason: blank, a
// lone "#" of a fatal-error banner, or a frame of a Java stack trace.
bool SaysNothing(const std::string& line) {
  return line.empty() || line == "#" || line.compare(0, 3, "at ") == 0 ||
         (line.compare(0, 4, "... ") == 0 && line.size() > 5 &&
          line.compare(line.size() - 5, 5, " more") == 0);
}

}  // namespace

jint JNICALL TbVmPrint(FILE* stream, const char* format, va_list args) {
  int fd = -1;
  if (stream == stdout) fd = STDOUT_FILENO;
  if (stream == stderr) fd = STDERR_FILENO;
  // A file of the VM's own, such as a log file: written as without the hook.
  if (fd < 0) return vfprintf(stream, format, args);
  const char* data;
  size_t size;
  int count;
  char formatted[kFormatBytes];
  if (strcmp(format, "%.*s") == 0) {
    const int precision = va_arg(args, int);
    data = va_arg(args, const char*);
    if (data == nullptr) return 0;
    size = precision >= 0 ? strnlen(data, static_cast<size_t>(precision)) : strlen(data);
    count = static_cast<int>(size);
  } else if (strcmp(format, "%s") == 0) {
    data = va_arg(args, const char*);
    if (data == nullptr) return 0;
    size = strlen(data);
    count = static_cast<int>(size);
  } else {
    count = vsnprintf(formatted, sizeof(formatted), format, args);
    if (count < 0) return count;
    data = formatted;
    size = std::min(static_cast<size_t>(count), sizeof(formatted) - 1);
  }
  Record(data, size);
  if (TbMessageHandler handler = TbCurrentMessageHandler()) {
    HandLines(handler, data, size);
  } else {
    TbWriteRaw(fd, data, size);
  }
  return count;
}

void TbBeginVmRecord() {
  record_end.store(0, std::memory_order_relaxed);
  recording.store(true, std::memory_order_release);
}

std::string TbEndVmRecord() {
  recording.store(false, std::memory_order_release);
  const uint64_t end = record_end.load(std::memory_order_acquire);
  const uint64_t kept = std::min<uint64_t>(end, kRecordBytes);
  std::string said;
  said.reserve(kept);
  for (uint64_t i = end - kept; i < end; ++i) {
    said += record[i % kRecordBytes].load(std::memory_order_relaxed);
  }
  if (end > kRecordBytes) said.erase(0, std::min(said.size(), said.find('\n') + 1));
  return said;
}

std::string TbLastVmLines(const std::string& said, size_t max_lines, size_t max_bytes) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < said.size()) {
    size_t end = said.find('\n', begin);
    if (end == std::string::npos) end = said.size();
    std::string line = said.substr(begin, end - begin);
    line.erase(0, std::min(line.size(), line.find_first_not_of(" \t\r")));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!SaysNothing(line)) lines.push_back(std::move(line));
    begin = end + 1;
  }
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - max_lines);
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 2;
  while (lines.size() > 1 && bytes > max_bytes + 2) {
    bytes -= lines.front().size() + 2;
    lines.erase(lines.begin());
  }
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  if (joined.size() > max_bytes) joined = joined.substr(0, max_bytes) + " ...";
  return joined;
}

void TbPassOnVmOutput(const std::string& said) {
  size_t begin = 0;
  while (begin < said.size()) {
    size_t end = said.find('\n', begin);
    end = end == std::string::npos ? said.size() : end + 1;
    TbMessage(said.substr(begin, end - begin).c_str());
    begin = end;
  }
}
