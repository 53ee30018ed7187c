// freadline over a memory stream (fmemopen) of the input, read to its end.
//
// The first input byte picks the buffer size (0 to 63, or 256 when its bit 6
// is set, the size the profile reader uses); the rest is the stream. The
// buffer is a heap block of exactly that size.
//
// Properties, for each call: with a size below 3 the result is 0 and nothing
// is consumed; otherwise the result is 0 only at the end of the stream, and a
// call that returns 1 consumed 1 to size - 2 bytes, holding a line feed at
// most as the last one and stopping early only at a line end or the end of
// the stream; the buffer holds what was consumed (up to a NUL byte in it)
// less one trailing line feed and then one trailing carriage return,
// terminated within the buffer.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int buffer_size = (data[0] & 0x40) != 0 ? 256 : data[0] & 0x3F;
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  FILE* stream = fmemopen(&content[0], content.size(), "r");
  TB_FUZZ_CHECK(stream != nullptr);

  std::unique_ptr<char[]> buffer(new char[buffer_size > 0 ? buffer_size : 1]);
  memset(buffer.get(), 0x5A, buffer_size > 0 ? buffer_size : 1);
  long at = ftell(stream);
  for (size_t calls = 0; calls <= content.size() + 1; ++calls) {
    const int read = freadline(buffer.get(), buffer_size, stream);
    const long after = ftell(stream);
    if (buffer_size < 3) {
      TB_FUZZ_CHECK(read == 0 && after == at);
      if (buffer_size > 0) TB_FUZZ_CHECK(buffer[0] == '\0');
      break;
    }
    if (read == 0) {
      TB_FUZZ_CHECK(static_cast<size_t>(at) == content.size());
      break;
    }
    TB_FUZZ_CHECK(read == 1);
    const size_t consumed = static_cast<size_t>(after - at);
    TB_FUZZ_CHECK(consumed >= 1 && consumed <= static_cast<size_t>(buffer_size - 2));
    const std::string raw = content.substr(static_cast<size_t>(at), consumed);
    const size_t line_feed = raw.find('\n');
    TB_FUZZ_CHECK(line_feed == std::string::npos || line_feed == raw.size() - 1);
    if (consumed < static_cast<size_t>(buffer_size - 2)) {
      TB_FUZZ_CHECK(raw.back() == '\n' || static_cast<size_t>(after) == content.size());
    }
    std::string expected = raw.c_str();
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    if (!expected.empty() && expected.back() == '\r') expected.pop_back();
    TB_FUZZ_CHECK(memchr(buffer.get(), '\0', buffer_size) != nullptr);
    TB_FUZZ_CHECK(expected == buffer.get());
    at = after;
  }
  fclose(stream);
  return 0;
}
