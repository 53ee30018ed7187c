// The option text scanner of TbInitJava against a plain reading of its
// grammar: tokens separated by spaces (byte 32 only), a token that begins
// with a double quote runs to the next quote not preceded by a backslash or
// to the end of the text, empty tokens are ignored, the settings that
// TbInitJava supplies itself are dropped whatever their case, and at most
// kTbMaxUserOptions options are kept.

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/vm/jvm.h"
#include "fuzz/fuzz_util.h"

namespace {

bool Supplied(std::string token) {
  for (char& c : token) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const auto begins = [&token](const char* prefix) { return token.rfind(prefix, 0) == 0; };
  return begins("-DJAVA.CLASS.PATH=") || begins("-DJAVA.HOME=") || token == "-XRS" ||
         begins("-XMS") || begins("-XMX");
}

std::vector<std::string> Reference(const std::string& text) {
  std::vector<std::string> options;
  size_t at = 0;
  while (at < text.size() && options.size() < kTbMaxUserOptions) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    std::string token;
    if (text[at] == '"') {
      size_t close = at + 1;
      while (close < text.size() && !(text[close] == '"' && text[close - 1] != '\\')) ++close;
      token = text.substr(at + 1, close - at - 1);
      at = close == text.size() ? close : close + 1;
    } else {
      size_t space = text.find(' ', at);
      if (space == std::string::npos) space = text.size();
      token = text.substr(at, space - at);
      at = space == text.size() ? space : space + 1;
    }
    if (!token.empty() && !Supplied(token)) options.push_back(token);
  }
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tbfuzz::CText(data, size);
  const std::vector<std::string> options = ScanOptionText(text.c_str());
  TB_FUZZ_CHECK(options.size() <= kTbMaxUserOptions);
  for (const std::string& option : options) {
    TB_FUZZ_CHECK(!option.empty());
    TB_FUZZ_CHECK(!Supplied(option));
    TB_FUZZ_CHECK(text.find(option) != std::string::npos);
  }
  TB_FUZZ_CHECK(options == Reference(text));
  return 0;
}
