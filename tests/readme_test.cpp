// The README says what the code does: every C++ block compiles (a block
// marked as an excerpt of a file stands in that file, which the build
// compiles), and every tbhost transcript is what tbhost prints.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

const std::string kSourceDir = std::string(TB_TEST_SOURCE_DIR) + "/..";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One fenced block of the README: its language, its first line's number,
// its lines, and the line before its fence.
struct Block {
  std::string language;
  int line = 0;
  std::vector<std::string> lines;
  std::string before;
};

std::vector<Block> Blocks(const std::string& markdown) {
  std::vector<Block> blocks;
  const std::vector<std::string> lines = Lines(markdown);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 3, "```") != 0) continue;
    Block block;
    block.language = lines[i].substr(3);
    block.line = static_cast<int>(i) + 2;
    block.before = i > 0 ? lines[i - 1] : "";
    for (++i; i < lines.size() && lines[i].compare(0, 3, "```") != 0; ++i) {
      block.lines.push_back(lines[i]);
    }
    blocks.push_back(block);
  }
  return blocks;
}

// Runs `command` through the shell; its output and error in *output.
int Shell(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  output->clear();
  char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output->append(chunk, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr char kExcerptMark[] = "<!-- excerpt of ";

TEST(ReadmeTest, CppBlocksCompile) {
  ScratchDir dir;
  int blocks = 0;
  for (const Block& block : Blocks(ReadFile(kSourceDir + "/README.md"))) {
    if (block.language != "cpp") continue;
    ++blocks;
    const std::string where = "README.md:" + std::to_string(block.line);
    if (block.before.compare(0, sizeof(kExcerptMark) - 1, kExcerptMark) == 0) {
      // Each line stands in the file, in this order; "// ..." stands for
      // lines left out.
      std::string file = block.before.substr(sizeof(kExcerptMark) - 1);
      file = file.substr(0, file.find(' '));
      const std::vector<std::string> source = Lines(ReadFile(kSourceDir + "/" + file));
      ASSERT_FALSE(source.empty()) << where << ": no file " << file;
      size_t at = 0;
      for (const std::string& line : block.lines) {
        if (line.find("// ...") != std::string::npos &&
            line.find_first_not_of(' ') == line.find("// ...")) {
          continue;
        }
        while (at < source.size() && source[at] != line) ++at;
        EXPECT_LT(at, source.size()) << where << ": not in " << file << " (in order): " << line;
        if (at == source.size()) break;
        ++at;
      }
      continue;
    }
    std::string text;
    for (const std::string& line : block.lines) text += line + "\n";
    const std::string file = dir / ("block_" + std::to_string(block.line) + ".cpp");
    WriteFile(file, text);
    std::string output;
    const int status =
        Shell(Quoted(TB_CXX_COMPILER) + " -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I " +
                  Quoted(kSourceDir + "/bridge/include") + " -I " + Quoted(kSourceDir) + " " +
                  Quoted(file),
              &output);
    EXPECT_EQ(status, 0) << where << " does not compile:\n" << text << "\n" << output;
  }
  EXPECT_GE(blocks, 2) << "the README's C++ blocks were not found";
}

// A block of transcripts: "$ tbhost ARGS" lines, each followed by what tbhost
// prints (its standard output, then its standard error). The command lines
// name the build as "build/": they run in a folder where "build" is the
// build tree.
TEST(ReadmeTest, TbhostTranscriptsAreWhatItPrints) {
  ScratchDir dir;
  ASSERT_EQ(symlink(TB_BUILD_DIR, (dir / "build").c_str()), 0);
  int transcripts = 0;
  for (const Block& block : Blocks(ReadFile(kSourceDir + "/README.md"))) {
    if (!block.language.empty() || block.lines.empty() ||
        block.lines[0].compare(0, 9, "$ tbhost ") != 0) {
      continue;
    }
    for (size_t i = 0; i < block.lines.size();) {
      const std::string command = block.lines[i].substr(9);
      const std::string where = "README.md:" + std::to_string(block.line + static_cast<int>(i));
      std::string expected;
      for (++i; i < block.lines.size() && block.lines[i].compare(0, 2, "$ ") != 0; ++i) {
        expected += block.lines[i] + "\n";
      }
      ++transcripts;
      const std::string out = dir / "out", err = dir / "err";
      std::string ignored;
      Shell("cd " + Quoted(dir.path()) + " && " + Quoted(TB_TBHOST) + " " + command + " > " +
                Quoted(out) + " 2> " + Quoted(err),
            &ignored);
      EXPECT_EQ(ReadFile(out) + ReadFile(err), expected) << where << ": tbhost " << command;
    }
  }
  EXPECT_GE(transcripts, 5) << "the README's tbhost transcripts were not found";
}

}  // namespace
