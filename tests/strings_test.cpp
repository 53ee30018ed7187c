/*
 * Checks the text helpers for changing case, searching and comparing without regard to case,
 * trimming, halving doubled quotes, escaping for XML and rewriting dates. Most tests walk a table
 * of inputs and expected results and name the input when a row fails. Helpers that change their
 * argument get a fresh copy for each row. The XML escaping is also held against a plain model
 * built from whole-text replacements, on random texts.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

TEST(CaseBufferTest, ConvertsInPlaceAndReturnsArgument) {
  // A writable array, since the conversion works in place and a literal must not be modified. The
  // byte \xe9 lies outside ASCII and stays as it is in both directions.
  char text[] = "aZ9-\xe9 Mixed";
  EXPECT_EQ(strupr(text), text);
  EXPECT_STREQ(text, "AZ9-\xe9 MIXED");
  EXPECT_EQ(strlwr(text), text);
  EXPECT_STREQ(text, "az9-\xe9 mixed");
  char empty[] = "";
  EXPECT_EQ(strlwr(empty), empty);
}

// An empty pattern is found at offset 0, even in an empty text. For "aab" in "aaAB" the try at 0
// fails on the third letter, and the search must go on from 1, not from where it failed.
TEST(StrStrNoCaseTest, FindsInCallersText) {
  const struct {
    const char* text;
    const char* pattern;
    int offset;  // -1: not found
  } cases[] = {
      {"Hello World", "WORLD", 6},
      {"Hello World", "hello", 0},
      {"Hello World", "", 0},
      {"", "", 0},
      {"", "a", -1},
      {"Hello World", "worlds", -1},
      {"Hello World", "lo w", 3},
      {"aaAB", "aab", 1},    // a partial match must not hide a later one
      {"abcABC", "CA", 2},
      {"ab", "abc", -1},     // pattern longer than what is left
      {"x\xe9Y", "\xe9y", 1},
  };
  for (const auto& c : cases) {
    const char* found = strstrnocase(c.text, c.pattern);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr) << c.text << " / " << c.pattern;
    } else {
      // Compares addresses, not text: the result must point into the caller's own string, not into
      // a lowered copy.
      EXPECT_EQ(found, c.text + c.offset) << c.text << " / " << c.pattern;
    }
  }
  EXPECT_EQ(strstrnocase(nullptr, "a"), nullptr);
  EXPECT_EQ(strstrnocase("a", nullptr), nullptr);
}

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its sign and not on its
// size.
int Sign(int value) { return (value > 0) - (value < 0); }

// Bytes count as unsigned: \xe9 is 233 and sorts above a lowered "A" (97), while as a signed char
// it would be -23 and sort below.
TEST(StrCmpNoCaseTest, ComparesLoweredStrings) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"ABC", "abc", 0}, {"abc", "abd", -1}, {"abd", "ABC", 1}, {"ab", "abc", -1},
      {"abc", "ab", 1},  {"", "", 0},        {"", "a", -1},     {"a\xe9", "A\x41", 1},
      // Lowering decides: "_" (95) sorts below "a" (97) but above "A" (65).
      {"_", "A", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(strcmpnocase(c.a, c.b)), c.sign) << c.a << " / " << c.b;
  }
  // A null on either side gives 0, the same answer as for equal strings.
  EXPECT_EQ(strcmpnocase(nullptr, "x"), 0);
  EXPECT_EQ(strcmpnocase("x", nullptr), 0);
  EXPECT_EQ(strcmpnocase(nullptr, nullptr), 0);
}

// Only spaces are trimmed. Tabs and line ends stay, and they also shield what lies behind them: "
// a\n " becomes "a\n".
TEST(BlanksTest, EndLineAndTrimming) {
  std::string line = "text";
  AddEndLine(line);
  EXPECT_EQ(line, "text\n");

  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"   ", ""},           {"", ""},
      {"  a b  ", "a b"},    {"\t a \t", "\t a \t"},
      {" a\n ", "a\n"},      {"a", "a"},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    RemoveFirstAndEndBlanks(text);
    EXPECT_EQ(text, c.expected) << "[" << c.input << "]";
  }
}

// A quote that was kept is not paired again. Five quotes are two pairs and a single one, which
// leaves three; four leave two, not one.
TEST(RemoveDoubleQuotesTest, UndoublesPairsLeftToRight) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"say \"\"hi\"\"", "say \"hi\""},
      {"a\"b", "a\"b"},
      {"ab\"", "ab\""},
      {"\"\"", "\""},
      {"\"\"\"", "\"\""},
      {"\"\"\"\"", "\"\""},
      {"\"\"\"\"\"", "\"\"\""},
      {"", ""},
      {"no quotes", "no quotes"},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    RemoveDoubleQuotes(text);
    EXPECT_EQ(text, c.expected) << "[" << c.input << "]";
  }
}

// Entities are decoded before the text is escaped, so text that is already escaped comes out
// unchanged. The marker $$@@##%% turns into a bare "&", and "&lt" without its semicolon is no
// entity, so its "&" is escaped.
TEST(EncodeStringForXMLTest, EncodesOnce) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"a < b & c", "a &lt; b &amp; c"},
      {"a &lt; b", "a &lt; b"},
      {"x &amp;amp; y", "x &amp; y"},
      {"&amp;amp;amp;", "&amp;"},
      {"<>'\"&", "&lt;&gt;&apos;&quot;&amp;"},
      {"&lt;&gt;&apos;&quot;&amp;", "&lt;&gt;&apos;&quot;&amp;"},
      // "&amp;lt;" decodes to "&lt;" only after "&lt;" was looked for.
      {"&amp;lt;", "&amp;lt;"},
      {"&&lt;", "&amp;&lt;"},
      {"&lt", "&amp;lt"},
      {"cost $$@@##%%5", "cost &5"},
      {"$$$@@##%%", "$&"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStringForXML(c.input), c.expected) << "[" << c.input << "]";
  }
}

// The escaping as a sequence of whole-text replacements, each searching again
// from the start after every replacement.
std::string ReplaceUntilGone(std::string text, const std::string& from, const std::string& to) {
  // Starting over lets a replacement complete a new match: "&amp;amp;" becomes "&amp;" and then
  // "&". The loop ends only if `to` does not bring `from` back.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string EncodeByReplacements(std::string text) {
  // The order matters. Decoding comes first, then "&" is escaped before the steps that add an "&"
  // of their own. It goes through the marker because "&amp;" contains "&" and would be replaced
  // for ever. "<&" becomes "<$$@@##%%amp;", then "&lt;$$@@##%%amp;", and at last "&lt;&amp;".
  const char* const steps[][2] = {
      {"&lt;", "<"},  {"&gt;", ">"},     {"&apos;", "'"},         {"&quot;", "\""},
      {"&amp;", "&"}, {"&", "$$@@##%%amp;"}, {"<", "&lt;"},       {">", "&gt;"},
      {"'", "&apos;"}, {"\"", "&quot;"}, {"$$@@##%%", "&"},
  };
  for (const auto& step : steps) text = ReplaceUntilGone(text, step[0], step[1]);
  return text;
}

TEST(EncodeStringForXMLTest, AgreesWithStepByStepReplacement) {
  // Texts made of the bytes of the entities and the marker, where the
  // replacements can meet and overlap.
  const char alphabet[] = "&;ltgapoqum<>'\"$@#% ";
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  // The bounds are inclusive and sizeof counts the closing null: 21 bytes give the indexes 0 to
  // 19.
  std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
  std::uniform_int_distribution<int> length(0, 24);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text.push_back(alphabet[pick(random)]);
    ASSERT_EQ(EncodeStringForXML(text), EncodeByReplacements(text)) << "[" << text << "]";
  }
}

// The order is day, month, year. Two-digit years up to 37 belong to 2000 and those from 70 to
// 1900, which gives 1970 to 2037. The day is checked against 31 and not against its month, so
// 31.2.2000 passes.
TEST(ArrangeDateTest, ValidDatesAreRewritten) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"1/2/03", "01.02.2003"},
      {"31 12 99", "31.12.1999"},
      {"5\\6\\1970", "05.06.1970"},
      {"29.2.2037", "29.02.2037"},
      {"31.2.2000", "31.02.2000"},
      {"1.1.00", "01.01.2000"},
      {"1.1.37", "01.01.2037"},
      {"1.1.70", "01.01.1970"},
      {"\t1\t2\t\t2003\r\n", "01.02.2003"},  // cleaned before splitting
      {"1x.2y.2003z", "01.02.2003"},           // trailing non-digits ignored
      {"1.2.2003.17", "01.02.2003"},           // the year is all after the second "."
  };
  for (const auto& c : cases) {
    std::string date = c.input;
    EXPECT_TRUE(ArrangeDate(date)) << c.input;
    EXPECT_EQ(date, c.expected) << c.input;
  }
}

TEST(ArrangeDateTest, InvalidDatesAreLeftAlone) {
  // The large numbers are chosen to look valid if cut to 32 bits: 4294967297 would become 1, and
  // 4294969297 the year 2001.
  const char* const cases[] = {
      "1.13.2000", "0.5.2000", "1.1.1969", "1.1.2038", "1.1",   "1.1.49", "1.1.50",
      "1.1.38",    "1.1.69",   "",         "  ",       ".1.2000", "1..2000", "1.1.",
      "1 / 2 / 2003",  // separators next to spaces leave an empty month
      "32.1.2000", "a.b.c",
      // Numbers too large for an int are out of range, not wrapped around.
      "4294967297.1.2000", "1.4294967297.2000", "1.1.4294969297",
  };
  for (const char* input : cases) {
    std::string date = input;
    EXPECT_FALSE(ArrangeDate(date)) << input;
    // A refused date must keep its text, even where cleaning or splitting had already begun.
    EXPECT_EQ(date, input);
  }
}

}  // namespace
