/*
 * Runs the name, path, directory and library-loading helpers against tables of cases and against
 * real files. The string helpers edit their argument in place, so each check gives every call a
 * fresh copy and compares what is left in it. The file tests build their own tree in a ScratchDir,
 * and FileListTest fills one before each of its tests. One test changes the working directory of
 * the whole process and must go back before it ends.
 */
#include "util/names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;
using tbtest::WriteFile;

struct CleanCase {
  const char* input;
  const char* string_form;
  const char* buffer_form;
};

// The two overloads differ inside the text: for "a\nb" the string form drops the line feed and
// gives "ab", while the buffer form puts a blank there.
TEST(CleanStringTest, BothForms) {
  const CleanCase cases[] = {
      {"\t a\r\n  b \t", "a b", "a b"},
      {"a\nb", "ab", "a b"},
      {"     ", "", ""},
      {"", "", ""},
      {"a \r b", "a b", "a  b"},
      {"  x  y  ", "x y", "x y"},
      {"plain", "plain", "plain"},
  };
  for (const CleanCase& c : cases) {
    std::string text = c.input;
    CleanString(text);
    EXPECT_EQ(text, c.string_form) << "string form of [" << c.input << "]";
    std::string buffer = c.input;
    CleanString(&buffer[0]);
    // Shortening the buffer in place does not change the size the std::string knows, so the
    // comparison goes by the terminating NUL.
    EXPECT_STREQ(buffer.c_str(), c.buffer_form) << "buffer form of [" << c.input << "]";
  }
  CleanString(static_cast<char*>(nullptr));  // tolerated
}

TEST(CaseTest, OnlyAsciiLettersChange) {
  std::string text = "aZ9-\xe9";
  MakeUpper(text);
  EXPECT_EQ(text, "AZ9-\xe9");
  MakeLower(text);
  EXPECT_EQ(text, "az9-\xe9");
}

// Adding looks for "/" alone, so "dir\" becomes "dir\/". Removing takes one "/" from "dir//" but
// both separators from "dir\/". Setting turns each backslash into "/" and appends nothing.
TEST(DirNameTest, SuffixAndSeparators) {
  const struct {
    const char* input;
    const char* added;
    const char* removed;
    const char* set;
  } cases[] = {
      {"", "", "", ""},
      {"dir", "dir/", "dir", "dir"},
      {"dir/", "dir/", "dir", "dir/"},
      {"dir\\", "dir\\/", "dir", "dir/"},
      {"dir//", "dir//", "dir/", "dir//"},
      {"dir\\/", "dir\\/", "dir", "dir//"},
      {"/", "/", "", "/"},
      {"C:\\a\\b", "C:\\a\\b/", "C:\\a\\b", "C:/a/b"},
  };
  for (const auto& c : cases) {
    std::string added = c.input, removed = c.input, set = c.input;
    AddDirSuffix(added);
    RemoveDirSuffix(removed);
    SetDirName(set);
    EXPECT_EQ(added, c.added) << c.input;
    EXPECT_EQ(removed, c.removed) << c.input;
    EXPECT_EQ(set, c.set) << c.input;
  }
}

class FileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "a.jar", "");
    WriteFile(dir_ / ".hidden", "");
    WriteFile(dir_ / "b.txt", "");
    tbtest::MakeDir(dir_ / "sub");
  }
  // Directory order is unspecified, so the names are sorted; the seeded entry goes first, while it
  // is still at the front.
  std::vector<std::string> List(const std::string& dir, const char* prefix, int* result) {
    std::vector<std::string> names = {"earlier"};
    *result = FileList(dir.c_str(), prefix, &names);
    names.erase(names.begin());
    std::sort(names.begin(), names.end());
    return names;
  }
  ScratchDir dir_;
};

// "jar" must find nothing although "a.jar" contains it, which tells a prefix from an extension.
// Null, "" and "*" each let every visible plain file through.
TEST_F(FileListTest, FiltersArePrefixes) {
  const struct {
    const char* prefix;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {"a.jar", "b.txt"}}, {"", {"a.jar", "b.txt"}}, {"*", {"a.jar", "b.txt"}},
      {"b", {"b.txt"}},              {"jar", {}},
  };
  for (const auto& c : cases) {
    int result = -1;
    EXPECT_EQ(List(dir_.path(), c.prefix, &result), c.expected) << (c.prefix ? c.prefix : "null");
    EXPECT_EQ(result, 1);
  }
  int result = -1;
  EXPECT_EQ(List(dir_.path() + "/", nullptr, &result), (std::vector<std::string>{"a.jar", "b.txt"}));
}

TEST_F(FileListTest, KeepsEarlierContents) {
  std::vector<std::string> names = {"earlier"};
  ASSERT_EQ(FileList(dir_.path().c_str(), "a", &names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "a.jar"}));
}

// A result of 1 does not mean that the directory was read: a missing one and "/" give 1 with no
// names. Null and an overlong path give 0.
TEST_F(FileListTest, UnopenableAndRefusedDirectories) {
  int result = -1;
  EXPECT_TRUE(List(dir_ / "missing", nullptr, &result).empty());
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(List("/", nullptr, &result).empty());
  EXPECT_EQ(result, 1);
  std::vector<std::string> names;
  EXPECT_EQ(FileList(nullptr, nullptr, &names), 0);
  const std::string too_long(600, 'x');
  EXPECT_EQ(FileList(too_long.c_str(), nullptr, &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST(NoCaseFileNameTest, FindsStoredSpellingOfLastComponent) {
  ScratchDir dir;
  tbtest::MakeDir(dir / "dir");
  WriteFile(dir / "dir/File.txt", "");
  std::string path = dir / "dir/FILE.TXT";
  EXPECT_TRUE(GetNoCaseRealFileName(path));
  EXPECT_EQ(path, dir / "dir/File.txt");

  // Only the last component is matched without regard to case, and a failed search leaves the path
  // as it was.
  std::string wrong_dir = dir / "DIR/file.txt";
  EXPECT_FALSE(GetNoCaseRealFileName(wrong_dir));
  EXPECT_EQ(wrong_dir, dir / "DIR/file.txt");

  std::string root = "/name-that-is-not-there";
  EXPECT_FALSE(GetNoCaseRealFileName(root));

  std::string missing = dir / "dir/other.txt";
  EXPECT_FALSE(GetNoCaseRealFileName(missing));
}

TEST(NoCaseFileNameTest, BareNameAndBackslashDirectory) {
  ScratchDir dir;
  WriteFile(dir / "Main.class", "");
  // With a null buffer getcwd allocates the text itself, hence the free below.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string bare = "MAIN.CLASS";
  const bool bare_found = GetNoCaseRealFileName(bare);
  // Without any "/" the path splits at its last backslash, and the directory
  // part keeps its backslashes.
  tbtest::MakeDir("a\\b");
  WriteFile("a\\b/X.txt", "");
  std::string with_backslash = "a\\b\\x.TXT";
  const bool backslash_found = GetNoCaseRealFileName(with_backslash);
  // Both results are kept in variables so that the old directory is back before they are checked.
  ASSERT_EQ(chdir(previous), 0);
  free(previous);
  EXPECT_TRUE(bare_found);
  EXPECT_EQ(bare, "./Main.class");
  EXPECT_TRUE(backslash_found);
  EXPECT_EQ(with_backslash, "a\\b/X.txt");
}

TEST(LibraryTest, LoaderWrappers) {
  EXPECT_EQ(MyLoadLibrary(nullptr), nullptr);
  EXPECT_EQ(MyLoadLibrary(""), nullptr);
  EXPECT_EQ(MyLoadLibrary("/no/such/library.so"), nullptr);
  // The C library is already loaded in the process, so this needs no file of the tests.
  void* libc = MyLoadLibrary("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(MyGetLibFunction(libc, "strlen"), nullptr);
  EXPECT_EQ(MyGetLibFunction(libc, ""), nullptr);
  EXPECT_EQ(MyGetLibFunction(libc, nullptr), nullptr);
  EXPECT_EQ(MyGetLibFunction(nullptr, "strlen"), nullptr);
  EXPECT_EQ(MyGetLibFunction(libc, "no_such_symbol_here"), nullptr);
  MyFreeLibrary(libc);
  MyFreeLibrary(nullptr);
}

}  // namespace
