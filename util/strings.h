// String helpers: in-place case conversion of NUL-terminated buffers,
// case-blind search and comparison, trimming of blanks, undoubling of quotes,
// XML escaping and the normalisation of a day-month-year date.
//
// Case is ASCII case through tolower / toupper (the library sets no locale).
// None of these keeps state or locks anything; any number of threads may call
// them at once as long as each call works on its own strings. Nothing here
// prints, logs or throws (beyond std::bad_alloc from the standard strings).

#ifndef TBJAVA_UTIL_STRINGS_H_
#define TBJAVA_UTIL_STRINGS_H_

#include <string>

// Replace every byte up to the terminating NUL by its lower / upper case and
// return `text`. REQUIRES: text != nullptr.
char* strlwr(char* text);
char* strupr(char* text);

// Pointer into `text` where `pattern` first occurs, ignoring case; null when
// it does not occur or when either argument is null. An empty pattern matches
// at the start of the text. Like strstr, the result points into the caller's
// own text.
char* strstrnocase(const char* text, const char* pattern);

// strcmp of the lowered strings: less than, equal to or greater than 0.
// A null argument compares equal to anything (the result is 0).
int strcmpnocase(const char* a, const char* b);

// Appends one line feed.
void AddEndLine(std::string& text);

// Removes the spaces (only ' ') at the start and at the end.
void RemoveFirstAndEndBlanks(std::string& text);

// Every pair of adjacent double quotes becomes one, scanning left to right:
// two quotes give one, three give two, four give two; a lone quote stays.
void RemoveDoubleQuotes(std::string& text);

// Returns `text` with < > ' " & written as XML entities. Entities already in
// the text are decoded first, so nothing is encoded twice ("&amp;amp;"
// collapses to one "&amp;"). The text "$$@@##%%" is the internal marker of
// the escaping and comes out as an ampersand.
std::string EncodeStringForXML(std::string text);

// Checks a day.month.year date ("/", " " and "\" also separate; a year of 0 to
// 49 means 20xx, 50 to 99 means 19xx) and on success rewrites `date` as
// "DD.MM.YYYY" and returns true. Day 1-31, month 1-12, year 1970-2037; the
// days of the particular month are not checked. On failure `date` is left
// unchanged and the result is false.
bool ArrangeDate(std::string& date);

#endif  // TBJAVA_UTIL_STRINGS_H_
