// ArrangeDate against the documented steps: the text cleaned and its "/",
// " " and "\" turned into "."; day, month and the rest as year, each read
// as atoi reads it; day 1-31, month 1-12; a year of 49 or less gets 2000
// added, 50 to 99 gets 1900; the year then 1970-2037.
//
// Properties: the verdict and the rewritten text equal the reference; a
// refused date is left unchanged; an accepted one is "DD.MM.YYYY" and is
// accepted again unchanged.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/names.h"
#include "util/strings.h"

namespace {

// atoi's reading (leading white space, a sign, digits), held within
// +-10^9 so that it cannot overflow; every date part of that size is out of
// range anyway.
long Number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value < 1000000000L) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool Reference(const std::string& date, std::string* arranged) {
  std::string work = date;
  CleanString(work);
  MakeUpper(work);
  for (char& c : work) {
    if (c == '/' || c == ' ' || c == '\\') c = '.';
  }
  if (work.empty()) return false;
  const size_t first = work.find('.');
  if (first == std::string::npos) return false;
  const std::string day_text = work.substr(0, first);
  const std::string rest = work.substr(first + 1);
  const size_t second = rest.find('.');
  if (second == std::string::npos) return false;
  const std::string month_text = rest.substr(0, second);
  const std::string year_text = rest.substr(second + 1);
  if (day_text.empty() || month_text.empty() || year_text.empty()) return false;
  // atoi stops at a NUL as at any other non-digit.
  const long day = Number(day_text.c_str());
  const long month = Number(month_text.c_str());
  long year = Number(year_text.c_str());
  if (day < 1 || day > 31 || month < 1 || month > 12) return false;
  if (year <= 49) {
    year += 2000;
  } else if (year <= 99) {
    year += 1900;
  }
  if (year < 1970 || year > 2037) return false;
  char formatted[16];
  snprintf(formatted, sizeof(formatted), "%02ld.%02ld.%04ld", day, month, year);
  *arranged = formatted;
  return true;
}

bool Formatted(const std::string& date) {
  if (date.size() != 10 || date[2] != '.' || date[5] != '.') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (!isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::string date = original;
  const bool accepted = ArrangeDate(date);
  std::string expected = original;
  TB_FUZZ_CHECK(accepted == Reference(original, &expected));
  TB_FUZZ_CHECK(date == expected);
  if (accepted) {
    TB_FUZZ_CHECK(Formatted(date));
    std::string again = date;
    TB_FUZZ_CHECK(ArrangeDate(again) && again == date);
  }
  return 0;
}
