#include "bridge/base/java_text.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

constexpr size_t kStackUnits = 256;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one character starting at text[i] into UTF-16 units; returns the
// number of bytes taken (at least 1).
size_t DecodeOne(const unsigned char* text, size_t i, size_t length, uint16_t* units,
                 int* unit_count) {
  const unsigned char lead = text[i];
  const size_t left = length - i;
  if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && IsContinuation(text[i + 1])) {
    units[0] = static_cast<uint16_t>(((lead & 0x1F) << 6) | (text[i + 1] & 0x3F));
    *unit_count = 1;
    return 2;
  }
  if (lead == 0xC0 && left >= 2 && text[i + 1] == 0x80) {  // U+0000, modified form
    units[0] = 0;
    *unit_count = 1;
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && IsContinuation(text[i + 1]) &&
      IsContinuation(text[i + 2]) && (lead != 0xE0 || text[i + 1] >= 0xA0)) {
    // Surrogates (ED A0..BF xx) are accepted: a pair of them is the 6-byte
    // form of a character outside the basic plane.
    units[0] = static_cast<uint16_t>(((lead & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                     (text[i + 2] & 0x3F));
    *unit_count = 1;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4 && left >= 4 && IsContinuation(text[i + 1]) &&
      IsContinuation(text[i + 2]) && IsContinuation(text[i + 3]) &&
      (lead != 0xF0 || text[i + 1] >= 0x90) && (lead != 0xF4 || text[i + 1] <= 0x8F)) {
    const unsigned code = ((lead & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) |
                          ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
    const unsigned offset = code - 0x10000;
    units[0] = static_cast<uint16_t>(0xD800 + (offset >> 10));
    units[1] = static_cast<uint16_t>(0xDC00 + (offset & 0x3FF));
    *unit_count = 2;
    return 4;
  }
  units[0] = lead;  // not a valid sequence: the character of the same value
  *unit_count = 1;
  return 1;
}

void AppendUtf8(unsigned code, std::string* out) {
  if (code == 0) {
    out->append("\xC0\x80", 2);
  } else if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// True when every byte is 0x01 to 0x7F, where modified and standard UTF-8
// agree.
bool IsPlainAscii(const unsigned char* bytes, size_t length) {
  // Sixteen bytes a time, with no branch but the loop's: a byte with its
  // high bit set, or a zero byte (which the comparison turns into 0xFF),
  // marks the text.
  const __m128i zero = _mm_setzero_si128();
  __m128i marked = zero;
  size_t i = 0;
  for (; length - i >= sizeof(__m128i); i += sizeof(__m128i)) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    marked = _mm_or_si128(marked, _mm_or_si128(chunk, _mm_cmpeq_epi8(chunk, zero)));
  }
  bool plain = _mm_movemask_epi8(marked) == 0;
  for (; i < length; ++i) plain &= bytes[i] != 0 && bytes[i] < 0x80;
  return plain;
}

}  // namespace

namespace {

// A bit for each byte of the aligned block at `at` that is 0 or 0x80 and
// above. The block may hold bytes before and after a text (see below).
__attribute__((no_sanitize_address)) unsigned MarkedBytes(const char* at) {
  const __m128i chunk = _mm_load_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i zero = _mm_setzero_si128();
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(chunk, _mm_cmpeq_epi8(chunk, zero))));
}

}  // namespace

// It reads aligned blocks of sixteen bytes, as strlen does, which never
// cross into another page; the bytes of the first block before `text` and of
// the last after the NUL are read and ignored, which the address checker
// would take for reads out of bounds.
size_t PlainAsciiLength(const char* text) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(text);
  const char* block = reinterpret_cast<const char*>(address & ~uintptr_t{15});
  unsigned mask = MarkedBytes(block) >> (address & 15);
  size_t at = 0;  // the offset from `text` of the byte of mask's lowest bit
  while (mask == 0) {
    block += 16;
    at = static_cast<size_t>(block - text);
    mask = MarkedBytes(block);
  }
  const size_t first = at + static_cast<size_t>(__builtin_ctz(mask));
  return text[first] == '\0' ? first : kNotPlain;
}

static_assert(std::is_same<jchar, uint16_t>::value, "a UTF-16 unit is a jchar");

size_t HostTextToUnits(const char* text, size_t length, uint16_t* units) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t count = 0;
  for (size_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      units[count++] = bytes[i++];
      continue;
    }
    int produced = 0;
    i += DecodeOne(bytes, i, length, units + count, &produced);
    count += static_cast<size_t>(produced);
  }
  return count;
}

void UnitsToHostText(const uint16_t* units, size_t count, std::string* out) {
  out->clear();
  out->reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    unsigned code = units[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(code, out);
  }
}

jstring NewJavaString(JNIEnv* env, const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (IsPlainAscii(bytes, length)) return env->NewStringUTF(text);
  // At most one UTF-16 unit per input byte.
  jchar stack_units[kStackUnits];
  std::vector<jchar> heap_units;
  jchar* units = stack_units;
  if (length > kStackUnits) {
    heap_units.resize(length);
    units = heap_units.data();
  }
  const size_t count = HostTextToUnits(text, length, units);
  return env->NewString(units, static_cast<jsize>(count));
}

jstring NewJavaString(JNIEnv* env, const char* text) {
  if (PlainAsciiLength(text) != kNotPlain) return env->NewStringUTF(text);
  return NewJavaString(env, text, strlen(text));
}

void HostText(JNIEnv* env, jstring value, std::string* out) {
  out->clear();
  if (value == nullptr) return;
  const jsize length = env->GetStringLength(value);
  if (length == 0) return;
  if (static_cast<size_t>(length) <= kStackUnits) {
    // Short texts, the common case, take two JNI calls: the units, then the
    // conversion here.
    jchar units[kStackUnits];
    env->GetStringRegion(value, 0, length, units);
    bool ascii = true;
    for (jsize i = 0; i < length && ascii; ++i) ascii = units[i] - 1u < 0x7Fu;
    if (!ascii) {
      UnitsToHostText(units, static_cast<size_t>(length), out);
      return;
    }
    out->resize(static_cast<size_t>(length));
    for (jsize i = 0; i < length; ++i) (*out)[static_cast<size_t>(i)] = static_cast<char>(units[i]);
    return;
  }
  if (env->GetStringUTFLength(value) == length) {
    // Every character is 1 to 0x7F, where modified and standard UTF-8 agree.
    // The region copy writes a terminating NUL, which the string has room for.
    out->resize(static_cast<size_t>(length));
    env->GetStringUTFRegion(value, 0, length, &(*out)[0]);
    return;
  }
  jchar stack_units[kStackUnits];
  std::vector<jchar> heap_units;
  jchar* units = stack_units;
  if (static_cast<size_t>(length) > kStackUnits) {
    heap_units.resize(static_cast<size_t>(length));
    units = heap_units.data();
  }
  env->GetStringRegion(value, 0, length, units);
  UnitsToHostText(units, static_cast<size_t>(length), out);
}

std::string HostText(JNIEnv* env, jstring value) {
  std::string text;
  HostText(env, value, &text);
  return text;
}
