#include "util/strings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/names.h"

namespace {

inline int Lower(char c) { return tolower(static_cast<unsigned char>(c)); }

// Replaces the occurrences of `entity` by the single byte `decoded`, in place,
// until none is left. A replacement is made as soon as the text written so far
// ends with the entity, so an entity completed by an earlier replacement
// ("&amp;amp;") is replaced too.
// REQUIRES: `decoded` differs from the last byte of `entity`.
void DecodeEntity(std::string& text, const char* entity, char decoded) {
  const size_t length = strlen(entity);
  const char last = entity[length - 1];
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    text[out++] = text[in];
    if (text[in] == last && out >= length && text.compare(out - length, length, entity) == 0) {
      out -= length;
      text[out++] = decoded;
    }
  }
  text.resize(out);
}

// Stands for an ampersand while the text is encoded; it holds no ampersand.
constexpr char kAmpersandMarker[] = "$$@@##%%";
constexpr size_t kAmpersandMarkerLength = sizeof(kAmpersandMarker) - 1;

// Parses a number as atoi does (leading blanks, a sign, then digits; the rest
// is ignored), but without overflow: values that do not fit saturate.
long LeadingNumber(const char* text) { return strtol(text, nullptr, 10); }

}  // namespace

char* strlwr(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(Lower(*p));
  return text;
}

char* strupr(char* text) {
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

char* strstrnocase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  for (const char* start = text;; ++start) {
    const char* t = start;
    const char* p = pattern;
    while (*p != '\0' && Lower(*t) == Lower(*p)) {
      ++t;
      ++p;
    }
    if (*p == '\0') return const_cast<char*>(start);
    // The text ran out before the pattern: no later start can match either.
    if (*t == '\0') return nullptr;
  }
}

int strcmpnocase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  for (;; ++a, ++b) {
    const int x = Lower(*a);
    const int y = Lower(*b);
    if (x != y || x == 0) return x - y;
  }
}

void AddEndLine(std::string& text) { text.push_back('\n'); }

void RemoveFirstAndEndBlanks(std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(' ') + 1);
  text.erase(0, first);
}

void RemoveDoubleQuotes(std::string& text) {
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    text[out++] = text[in];
    if (text[in] == '"' && in + 1 < text.size() && text[in + 1] == '"') ++in;
  }
  text.resize(out);
}

std::string EncodeStringForXML(std::string text) {
  // Each entity is decoded over the whole text before the next one, in this
  // order: "&amp;lt;" therefore stays "&lt;" and is encoded again below.
  DecodeEntity(text, "&lt;", '<');
  DecodeEntity(text, "&gt;", '>');
  DecodeEntity(text, "&apos;", '\'');
  DecodeEntity(text, "&quot;", '"');
  DecodeEntity(text, "&amp;", '&');

  std::string encoded;
  encoded.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '&': encoded += "&amp;"; break;
      case '<': encoded += "&lt;"; break;
      case '>': encoded += "&gt;"; break;
      case '\'': encoded += "&apos;"; break;
      case '"': encoded += "&quot;"; break;
      case '$':
        if (text.compare(i, kAmpersandMarkerLength, kAmpersandMarker) == 0) {
          encoded += '&';
          i += kAmpersandMarkerLength - 1;
          break;
        }
        encoded += '$';
        break;
      default: encoded += text[i]; break;
    }
  }
  return encoded;
}

bool ArrangeDate(std::string& date) {
  std::string work = date;
  CleanString(work);
  for (char& c : work) {
    if (c == '/' || c == ' ' || c == '\\') c = '.';
  }
  // day "." month "." year, where the year is all that follows the second ".".
  const size_t day_end = work.find('.');
  if (day_end == std::string::npos || day_end == 0) return false;
  const size_t month_end = work.find('.', day_end + 1);
  if (month_end == std::string::npos || month_end == day_end + 1) return false;
  if (month_end + 1 == work.size()) return false;
  // Cutting the text at the separators lets each part be parsed in place.
  work[day_end] = '\0';
  work[month_end] = '\0';
  const long day = LeadingNumber(work.c_str());
  const long month = LeadingNumber(work.c_str() + day_end + 1);
  long year = LeadingNumber(work.c_str() + month_end + 1);

  if (day < 1 || day > 31 || month < 1 || month > 12) return false;
  if (year <= 49) {
    year += 2000;
  } else if (year <= 99) {
    year += 1900;
  }
  if (year < 1970 || year > 2037) return false;

  char formatted[16];
  snprintf(formatted, sizeof(formatted), "%02d.%02d.%04d", static_cast<int>(day),
           static_cast<int>(month), static_cast<int>(year));
  date = formatted;
  return true;
}
