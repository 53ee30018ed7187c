// The conversions between host texts and UTF-16 units behind NewJavaString
// and HostText.
//
// Properties, for any input:
// - HostTextToUnits gives at most one unit per byte and agrees with a
//   reference decoder written from the definition of UTF-8: a sequence is
//   valid when its lead announces n bytes, n - 1 continuation bytes follow
//   and the value is not overlong (2 bytes: at least U+0080, or exactly C0 80
//   for U+0000; 3 bytes: at least U+0800, surrogates allowed; 4 bytes:
//   U+10000 to U+10FFFF); any other byte is the unit of the same value.
// - UnitsToHostText writes no NUL byte, and decoding what it wrote gives the
//   units back: HostTextToUnits(UnitsToHostText(u)) == u for every sequence
//   of units u (the input read as units, and the units of the input text).
// - Valid standard UTF-8 (no C0 80, no surrogate, no invalid byte) survives
//   the round trip, except that each NUL byte comes back as C0 80.
// - PlainAsciiLength of the input up to its first NUL (at any alignment) is
//   that text's length when its bytes are all 0x01 to 0x7F, else kNotPlain.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/base/java_text.h"
#include "fuzz/fuzz_util.h"

namespace {

using Units = std::vector<uint16_t>;

struct Decoded {
  Units units;
  bool standard = true;  // valid standard UTF-8 throughout
};

Decoded Reference(const std::string& text) {
  Decoded out;
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const unsigned lead = byte(i);
    size_t n = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      n = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      n = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4;
      code = lead & 0x07;
    }
    bool valid = n > 0 && i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (valid && n == 1) code = lead;
    if (valid && n == 2) valid = code >= 0x80 || (lead == 0xC0 && byte(i + 1) == 0x80);
    if (valid && n == 3) valid = code >= 0x800;
    if (valid && n == 4) valid = code >= 0x10000 && code <= 0x10FFFF;
    if (!valid) {
      out.units.push_back(static_cast<uint16_t>(lead));
      out.standard = false;
      ++i;
      continue;
    }
    if (n == 2 && code == 0) out.standard = false;
    if (code >= 0xD800 && code <= 0xDFFF) out.standard = false;
    if (code >= 0x10000) {
      out.units.push_back(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.units.push_back(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.units.push_back(static_cast<uint16_t>(code));
    }
    i += n;
  }
  return out;
}

// HostTextToUnits into a buffer of exactly `text.size()` units.
Units ToUnits(const std::string& text) {
  Units units(text.size());
  const size_t count = HostTextToUnits(text.data(), text.size(), units.data());
  TB_FUZZ_CHECK(count <= text.size());
  units.resize(count);
  return units;
}

std::string ToHost(const Units& units) {
  std::string out = "stale";
  UnitsToHostText(units.data(), units.size(), &out);
  TB_FUZZ_CHECK(memchr(out.data(), 0, out.size()) == nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Units units = ToUnits(text);
  const Decoded expected = Reference(text);
  TB_FUZZ_CHECK(units == expected.units);

  const std::string back = ToHost(units);
  TB_FUZZ_CHECK(ToUnits(back) == units);
  if (expected.standard) {
    std::string with_nul_pairs;
    for (char c : text) {
      if (c == '\0') {
        with_nul_pairs += "\xC0\x80";
      } else {
        with_nul_pairs += c;
      }
    }
    TB_FUZZ_CHECK(back == with_nul_pairs);
  }

  // The input read as units (little-endian pairs), surrogates in any order.
  Units raw(size / 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    raw[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  TB_FUZZ_CHECK(ToUnits(ToHost(raw)) == raw);

  // The text before its first NUL, shifted by the low bits of the first
  // byte, so that texts begin at every place of an aligned block.
  std::string padded(size > 0 ? static_cast<size_t>(data[0] & 15) : 0, 'x');
  const size_t offset = padded.size();
  padded += text;
  padded += '\0';
  const char* measured = padded.c_str() + offset;
  const size_t length = strlen(measured);
  bool plain = true;
  for (size_t i = 0; i < length; ++i) plain = plain && static_cast<unsigned char>(measured[i]) < 0x80;
  TB_FUZZ_CHECK(PlainAsciiLength(measured) == (plain ? length : kNotPlain));
  return 0;
}
