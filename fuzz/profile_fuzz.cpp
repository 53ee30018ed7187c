// GetFromProfile over a profile file made of the input, against a reference
// reading of the profile format.
//
// Input: a first line "size|section|key|default" (size in decimal, 0 to
// 1024, 256 when empty; the default is everything after the third "|"),
// then the profile file's content, written to a file in a scratch directory.
// The output buffer is a heap block of exactly `size` bytes.
//
// The reference reads the file in whole lines (up to a line feed, however
// long; a NUL ends the line's text), less one trailing line feed and then one
// carriage return; it cleans each line by applying the format's rules until
// nothing changes (tabs are spaces; a run of spaces is one; spaces before
// "=", "[" or "]" and after "=" or "[" go; leading spaces go; then one
// trailing space); then it looks for the lowered header "[section]" and
// within that section for the lowered prefix "key=", both whole, up to the
// next line that begins with "[". Properties: the output equals the
// reference's value (or the default) cut to size - 1 bytes and is terminated
// within the buffer; with a missing file the output is the default.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "util/files.h"

namespace {

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  bool changed = false;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from)) {
    text.replace(at, from.size(), to);
    changed = true;
  }
  return changed;
}

std::string CleanLine(std::string line) {
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& rule : {std::pair<const char*, const char*>{"  ", " "},
                             {" =", "="},
                             {" [", "["},
                             {" ]", "]"},
                             {"= ", "="},
                             {"[ ", "["}}) {
      changed |= ReplaceAll(line, rule.first, rule.second);
    }
  }
  line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                 : line.find_first_not_of(' '));
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string Cut(const std::string& text, size_t limit) { return text.substr(0, limit); }

// The value the profile gives, or `fallback`.
std::string Reference(const std::string& content, const std::string& section,
                      const std::string& key, const std::string& fallback) {
  const std::string header = Lowered("[" + section + "]");
  const std::string prefix = Lowered(key + "=");
  bool in_section = false;
  for (size_t at = 0; at < content.size();) {
    const size_t line_feed = content.find('\n', at);
    const size_t end = line_feed == std::string::npos ? content.size() : line_feed + 1;
    std::string raw = content.substr(at, end - at).c_str();
    at = end;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = CleanLine(raw);
    if (line.empty()) continue;
    const std::string lowered = Lowered(line);
    if (!in_section) {
      in_section = lowered.compare(0, header.size(), header) == 0;
      continue;
    }
    if (line[0] == '[') break;
    if (lowered.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return fallback;
}

void Check(const std::string& path, unsigned size, const std::string& section,
           const std::string& key, const std::string& fallback, const std::string& expected) {
  std::unique_ptr<char[]> output(new char[size]);
  memset(output.get(), 0x5A, size);
  GetFromProfile(path.c_str(), output.get(), size, section.c_str(), key.c_str(), fallback.c_str());
  if (size == 0) return;
  TB_FUZZ_CHECK(memchr(output.get(), '\0', size) != nullptr);
  TB_FUZZ_CHECK(Cut(expected, size - 1) == output.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  const std::string first = input.substr(0, line_end);
  const std::string content = line_end == std::string::npos ? "" : input.substr(line_end + 1);
  std::vector<std::string> fields;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t bar = first.find('|', at);
    if (bar == std::string::npos) break;
    fields.push_back(first.substr(at, bar - at));
    at = bar + 1;
  }
  fields.push_back(first.substr(std::min(at, first.size())));
  fields.resize(4);
  // The texts as C strings, as the caller passes them.
  const std::string section = fields[1].c_str(), key = fields[2].c_str();
  const std::string fallback = fields[3].c_str();
  unsigned output_size = 256;
  if (!fields[0].empty()) {
    output_size = 0;
    for (char c : fields[0]) {
      if (!isdigit(static_cast<unsigned char>(c))) break;
      output_size = std::min(output_size * 10 + static_cast<unsigned>(c - '0'), 1024u);
    }
  }

  const std::string path = tbfuzz::ScratchDir() + "/profile.ini";
  FILE* file = fopen(path.c_str(), "wb");
  TB_FUZZ_CHECK(file != nullptr);
  TB_FUZZ_CHECK(fwrite(content.data(), 1, content.size(), file) == content.size());
  TB_FUZZ_CHECK(fclose(file) == 0);

  Check(path, output_size, section, key, fallback, Reference(content, section, key, fallback));
  Check(tbfuzz::ScratchDir() + "/missing.ini", output_size, section, key, fallback, fallback);
  return 0;
}
