// The string helpers of util/strings.h and the name helpers of util/names.h.
//
// The input is one text (NULs included for the std::string helpers; up to
// its first NUL for those on C strings); strstrnocase and strcmpnocase take
// its first two NUL-separated pieces. C strings live in heap buffers of
// exactly their size, so a byte written or read past the end is reported.
//
// Properties:
// - strlwr / strupr change each byte to its tolower / toupper and nothing
//   else, and agree with MakeLower / MakeUpper;
// - strstrnocase returns the first position of the text at which the pattern
//   matches ignoring case, null when there is none; strcmpnocase has the
//   sign of strcmp on the lowered strings;
// - RemoveFirstAndEndBlanks cuts exactly the leading and trailing spaces;
// - RemoveDoubleQuotes turns each run of k quotes into (k + 1) / 2 quotes
//   and keeps every other byte;
// - EncodeStringForXML equals the documented steps done literally (each
//   replacement searched again from the start); for a text without the
//   marker "$$@@##%%" its result holds no raw < > ' " , every "&" begins
//   one of the five entities, and encoding it again changes nothing;
// - both forms of CleanString keep every byte but blanks and line ends in
//   order and leave no tab, line end or leading space; the string form
//   leaves no run of spaces nor a trailing one; on a text without carriage
//   returns the byte form equals the string form of the text with its line
//   feeds turned into spaces;
// - AddDirSuffix, RemoveDirSuffix, AddDirSuffix (as TbInitJava applies them)
//   leave an empty text or one ending in "/".

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/names.h"
#include "util/strings.h"

namespace {

// A heap copy of `text` of exactly text.size() + 1 bytes.
std::unique_ptr<char[]> CCopy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

int Sign(int value) { return (value > 0) - (value < 0); }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) {
    text.replace(at, from.size(), to);
  }
}

std::string XmlReference(std::string text) {
  ReplaceAll(text, "&lt;", "<");
  ReplaceAll(text, "&gt;", ">");
  ReplaceAll(text, "&apos;", "'");
  ReplaceAll(text, "&quot;", "\"");
  ReplaceAll(text, "&amp;", "&");
  ReplaceAll(text, "&", "$$@@##%%amp;");
  ReplaceAll(text, "<", "&lt;");
  ReplaceAll(text, ">", "&gt;");
  ReplaceAll(text, "'", "&apos;");
  ReplaceAll(text, "\"", "&quot;");
  ReplaceAll(text, "$$@@##%%", "&");
  return text;
}

std::string WithoutBlanks(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  return kept;
}

void CheckCase(const std::string& text) {
  std::string made_lower = text, made_upper = text;
  MakeLower(made_lower);
  MakeUpper(made_upper);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    TB_FUZZ_CHECK(made_lower[i] == static_cast<char>(tolower(c)));
    TB_FUZZ_CHECK(made_upper[i] == static_cast<char>(toupper(c)));
  }
  const std::string c_text = text.c_str();
  auto lower = CCopy(c_text);
  auto upper = CCopy(c_text);
  TB_FUZZ_CHECK(strlwr(lower.get()) == lower.get());
  TB_FUZZ_CHECK(strupr(upper.get()) == upper.get());
  TB_FUZZ_CHECK(lower.get() == made_lower.substr(0, c_text.size()));
  TB_FUZZ_CHECK(upper.get() == made_upper.substr(0, c_text.size()));
}

void CheckSearch(const std::string& text, const std::string& pattern) {
  auto t = CCopy(text);
  auto p = CCopy(pattern);
  const char* found = strstrnocase(t.get(), p.get());
  const std::string lt = Lowered(text), lp = Lowered(pattern);
  size_t first = std::string::npos;
  for (size_t at = 0; at + lp.size() <= lt.size(); ++at) {
    if (lt.compare(at, lp.size(), lp) == 0) {
      first = at;
      break;
    }
  }
  if (first == std::string::npos) {
    TB_FUZZ_CHECK(found == nullptr);
  } else {
    TB_FUZZ_CHECK(found == t.get() + first);
  }
  TB_FUZZ_CHECK(strcmp(t.get(), text.c_str()) == 0);  // the text is left alone
  TB_FUZZ_CHECK(strstrnocase(nullptr, p.get()) == nullptr);
  TB_FUZZ_CHECK(strstrnocase(t.get(), nullptr) == nullptr);

  const int compared = strcmpnocase(t.get(), p.get());
  TB_FUZZ_CHECK(Sign(compared) == Sign(strcmp(lt.c_str(), lp.c_str())));
  TB_FUZZ_CHECK(Sign(strcmpnocase(p.get(), t.get())) == -Sign(compared));
  TB_FUZZ_CHECK(strcmpnocase(nullptr, t.get()) == 0 && strcmpnocase(t.get(), nullptr) == 0);
}

void CheckBlanksAndQuotes(const std::string& text) {
  std::string trimmed = text;
  RemoveFirstAndEndBlanks(trimmed);
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    TB_FUZZ_CHECK(trimmed.empty());
  } else {
    TB_FUZZ_CHECK(trimmed == text.substr(first, text.find_last_not_of(' ') - first + 1));
  }

  std::string undoubled = text;
  RemoveDoubleQuotes(undoubled);
  std::string expected;
  for (size_t i = 0; i < text.size();) {
    size_t run = 0;
    while (i + run < text.size() && text[i + run] == '"') ++run;
    if (run == 0) {
      expected += text[i++];
    } else {
      expected.append((run + 1) / 2, '"');
      i += run;
    }
  }
  TB_FUZZ_CHECK(undoubled == expected);

  std::string line = text;
  AddEndLine(line);
  TB_FUZZ_CHECK(line == text + "\n");
}

void CheckXml(const std::string& text) {
  const std::string encoded = EncodeStringForXML(text);
  TB_FUZZ_CHECK(encoded == XmlReference(text));
  if (text.find("$$@@##%%") != std::string::npos) return;
  TB_FUZZ_CHECK(encoded.find_first_of("<>'\"") == std::string::npos);
  for (size_t at = encoded.find('&'); at != std::string::npos; at = encoded.find('&', at + 1)) {
    bool entity = false;
    for (const char* name : {"&lt;", "&gt;", "&apos;", "&quot;", "&amp;"}) {
      if (encoded.compare(at, strlen(name), name) == 0) entity = true;
    }
    TB_FUZZ_CHECK(entity);
  }
  TB_FUZZ_CHECK(EncodeStringForXML(encoded) == encoded);
}

void CheckClean(const std::string& text) {
  std::string cleaned = text;
  CleanString(cleaned);
  TB_FUZZ_CHECK(cleaned.find_first_of("\t\n\r") == std::string::npos);
  TB_FUZZ_CHECK(cleaned.find("  ") == std::string::npos);
  TB_FUZZ_CHECK(cleaned.empty() || (cleaned.front() != ' ' && cleaned.back() != ' '));
  TB_FUZZ_CHECK(WithoutBlanks(cleaned) == WithoutBlanks(text));

  const std::string c_text = text.c_str();
  auto buffer = CCopy(c_text);
  CleanString(buffer.get());
  const std::string buffer_cleaned = buffer.get();
  TB_FUZZ_CHECK(buffer_cleaned.size() <= c_text.size());
  TB_FUZZ_CHECK(buffer_cleaned.find_first_of("\t\n\r") == std::string::npos);
  TB_FUZZ_CHECK(buffer_cleaned.empty() || buffer_cleaned.front() != ' ');
  TB_FUZZ_CHECK(WithoutBlanks(buffer_cleaned) == WithoutBlanks(c_text));
  if (c_text.find('\r') == std::string::npos) {
    std::string spaced = c_text;
    for (char& c : spaced) {
      if (c == '\n') c = ' ';
    }
    CleanString(spaced);
    TB_FUZZ_CHECK(buffer_cleaned == spaced);
  }
  CleanString(static_cast<char*>(nullptr));
}

void CheckDirSuffix(const std::string& text) {
  std::string dir = text;
  AddDirSuffix(dir);
  RemoveDirSuffix(dir);
  AddDirSuffix(dir);
  TB_FUZZ_CHECK(dir.empty() || dir.back() == '/');
  std::string slashed = text;
  SetDirName(slashed);
  TB_FUZZ_CHECK(slashed.size() == text.size() && slashed.find('\\') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckCase(text);
  const size_t split = text.find('\0');
  const std::string first = text.substr(0, split);
  const std::string second =
      split == std::string::npos ? std::string() : std::string(text.c_str() + split + 1);
  CheckSearch(first, second);
  CheckBlanksAndQuotes(text);
  CheckXml(text);
  CheckClean(text);
  CheckDirSuffix(text);
  return 0;
}
