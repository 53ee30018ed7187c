// The conversions between host texts (UTF-8) and Java's UTF-16 units,
// without a VM.

#include "bridge/base/java_text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Units = std::vector<uint16_t>;

Units ToUnits(const std::string& text) {
  // One unit more than the contract allows, to see that it stays untouched.
  constexpr uint16_t kGuard = 0xBEEF;
  Units units(text.size() + 1, kGuard);
  const size_t count = HostTextToUnits(text.data(), text.size(), units.data());
  EXPECT_LE(count, text.size());
  EXPECT_EQ(units[text.size()], kGuard) << "wrote past `length` units";
  units.resize(count);
  return units;
}

std::string ToHost(const Units& units) {
  std::string out = "earlier contents";
  UnitsToHostText(units.data(), units.size(), &out);
  return out;
}

TEST(JavaTextTest, HostBytesBecomeUnits) {
  const struct {
    std::string text;
    Units units;
  } cases[] = {
      {"", {}},
      {"plain", {'p', 'l', 'a', 'i', 'n'}},
      {std::string("a\0b", 3), {'a', 0, 'b'}},
      {"\xC3\xA9", {0xE9}},
      {"\xC0\x80", {0}},  // U+0000, modified form
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},          // outside the basic plane
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},  // the same, 6-byte form
      {"\xED\xA0\x80", {0xD800}},                      // a lone surrogate
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},          // U+10FFFF
      // Bytes that begin no valid sequence stand for themselves.
      {"\xFF", {0xFF}},
      {"\x80x", {0x80, 'x'}},
      {"\xC0\x81", {0xC0, 0x81}},                      // overlong, not U+0000
      {"\xC1\xBF", {0xC1, 0xBF}},                      // overlong
      {"\xE0\x80\x80", {0xE0, 0x80, 0x80}},            // overlong
      {"\xF0\x8F\xBF\xBF", {0xF0, 0x8F, 0xBF, 0xBF}},  // overlong
      {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", {0xF5, 0x80, 0x80, 0x80}},
      {"\xC2\x41", {0xC2, 'A'}},
      // A sequence cut short by the end of the text.
      {"\xC3", {0xC3}},
      {"\xE2\x82", {0xE2, 0x82}},
      {"\xF0\x9F\x98", {0xF0, 0x9F, 0x98}},
      {"\xE2\x82z", {0xE2, 0x82, 'z'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUnits(c.text), c.units) << testing::PrintToString(c.text);
  }
}

TEST(JavaTextTest, UnitsBecomeStandardUtf8) {
  const struct {
    Units units;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{'o', 'k'}, "ok"},
      {{0}, "\xC0\x80"},
      {{'a', 0, 'z'}, "a\xC0\x80z"},
      {{0x7F, 0x80}, "\x7F\xC2\x80"},
      {{0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
      {{0xFFFF}, "\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xD800}, "\xED\xA0\x80"},
      {{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},  // reversed: two lone ones
      {{0xD83D, 'x'}, "\xED\xA0\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHost(c.units), c.text) << testing::PrintToString(c.units);
  }
}

TEST(JavaTextTest, ValidTextSurvivesTheRoundTrip) {
  // Every NUL comes back as C0 80, the 6-byte form of a pair as 4 bytes;
  // everything else is the same text again.
  const struct {
    std::string text;
    std::string back;
  } cases[] = {
      {"Gr\xC3\xBC\xC3\x9Fli \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Gr\xC3\xBC\xC3\x9Fli \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("\0", 1), "\xC0\x80"},
      {"\xC0\x80", "\xC0\x80"},
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHost(ToUnits(c.text)), c.back) << testing::PrintToString(c.text);
  }
}

// The length of a plain ASCII text, found a block at a time, at every
// alignment and length around the block size, and the texts that are not
// plain: a byte from 0x80 up anywhere before the NUL.
TEST(JavaTextTest, PlainAsciiLengthAtEveryAlignment) {
  alignas(16) char buffer[128];
  for (size_t offset = 0; offset < 32; ++offset) {
    for (size_t length = 0; length <= 48; ++length) {
      memset(buffer, 'a', sizeof(buffer));
      char* text = buffer + offset;
      text[length] = '\0';
      EXPECT_EQ(PlainAsciiLength(text), length) << "offset " << offset << ", length " << length;
      for (size_t high = 0; high < length; ++high) {
        for (unsigned char byte : {0x80, 0xC3, 0xFF}) {
          text[high] = static_cast<char>(byte);
          EXPECT_EQ(PlainAsciiLength(text), kNotPlain)
              << "offset " << offset << ", length " << length << ", byte " << int(byte) << " at "
              << high;
          text[high] = 'a';
        }
      }
      // What follows the NUL does not count, plain or not.
      text[length + 1] = static_cast<char>(0xC3);
      EXPECT_EQ(PlainAsciiLength(text), length);
    }
  }
}

// A text that ends at the last byte before a page that cannot be read is
// measured without touching that page.
TEST(JavaTextTest, PlainAsciiLengthStopsAtTheEndOfAPage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
  char* end = static_cast<char*>(pages) + page;
  for (size_t length = 0; length < 40; ++length) {
    char* text = end - length - 1;
    memset(text, 'z', length);
    text[length] = '\0';
    EXPECT_EQ(PlainAsciiLength(text), length);
  }
  munmap(pages, 2 * page);
}

}  // namespace
