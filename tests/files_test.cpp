/*
 * Checks the file helpers against real files in scratch directories: copying and appending ranges,
 * creating temporary files, reading lines and looking up profile values. Most tests run a table of
 * cases and compare file contents, results and what exists on disk afterwards. The copy calls
 * return 1 or 0, and a range that starts past the end counts as an empty success. The temporary
 * file tests predict names from the global TempFileIndex, the process id and a seeded rand(), so
 * they depend on that shared state and on the order in which it is read.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace {

using tbtest::PathExists;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

constexpr int kBlock = 16384;

// Bytes that differ from their neighbours, so a shifted range shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // The values repeat every 251 bytes, and 16384 leaves a remainder of 69 when divided by 251, so
  // content shifted by a whole block shows as well.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

class CopyTest : public ::testing::Test {
 protected:
  // Only the source is created. Tests that check for an absent destination rely on this.
  void SetUp() override { WriteFile(source_, content_); }

  // The order of these members matters, since they are initialized in it: the paths need dir_, and
  // size_ needs content_.
  ScratchDir dir_;
  const std::string source_ = dir_ / "source";
  const std::string destination_ = dir_ / "destination";
  const std::string content_ = Pattern(2 * kBlock + 100);
  const int size_ = static_cast<int>(content_.size());
};

// The first two fields are the arguments of the call; the other two give the same range as it
// should be cut from content_, for use with substr.
struct RangeCase {
  int offset;
  int length;
  size_t expected_begin;
  size_t expected_count;
};

// A length of -1 means up to the end. Ranges that start past the end expect begin = end rather
// than the real offset, because substr returns an empty string at the end but throws beyond it.
// The case {1, size} asks for one byte more than is left and gets size - 1.
std::vector<RangeCase> RangeCases(int size) {
  const size_t end = static_cast<size_t>(size);
  return {
      {0, -1, 0, end},                     // two full blocks and 100 bytes
      {100, 50, 100, 50},
      {size - 10, 50, end - 10, 10},       // cut at the end
      {kBlock, kBlock, kBlock, kBlock},    // exactly one block
      {1, size, 1, end - 1},
      {0, 0, 0, 0},
      {size, -1, end, 0},                  // starts at the end: nothing
      {size + 100, 10, end, 0},            // starts past the end: nothing
      {size + 100, -1, end, 0},
  };
}

TEST_F(CopyTest, PathsCopyTheRange) {
  for (const RangeCase& c : RangeCases(size_)) {
    // Leftover text shows whether the copy empties the destination first, which matters most for
    // the ranges that copy nothing.
    WriteFile(destination_, "earlier content");
    EXPECT_EQ(CopyFileEx(source_.c_str(), destination_.c_str(), c.offset, c.length), 1)
        << c.offset << "/" << c.length;
    EXPECT_EQ(ReadFile(destination_), content_.substr(c.expected_begin, c.expected_count))
        << c.offset << "/" << c.length;
  }
}

TEST_F(CopyTest, StreamsCopyTheRangeAtTheDestinationPosition) {
  for (const RangeCase& c : RangeCases(size_)) {
    FILE* in = fopen(source_.c_str(), "rb");
    FILE* out = fopen(destination_.c_str(), "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // Text before and after the copy shows that it writes at the stream's current position and
    // leaves the stream usable.
    fputs("head", out);
    fgetc(in);  // the call positions the source itself
    EXPECT_EQ(CopyFileEx(in, out, c.offset, c.length), 1) << c.offset << "/" << c.length;
    fputs("tail", out);  // still open
    fclose(in);
    fclose(out);
    EXPECT_EQ(ReadFile(destination_),
              "head" + content_.substr(c.expected_begin, c.expected_count) + "tail")
        << c.offset << "/" << c.length;
  }
}

TEST_F(CopyTest, RefusedArgumentsOpenNothing) {
  const struct {
    const char* source;
    const char* destination;
    int offset;
    int length;
  } cases[] = {
      {nullptr, destination_.c_str(), 0, -1}, {"", destination_.c_str(), 0, -1},
      {source_.c_str(), nullptr, 0, -1},      {source_.c_str(), "", 0, -1},
      {source_.c_str(), destination_.c_str(), -1, 10},
      {source_.c_str(), destination_.c_str(), 0, -2},
      {source_.c_str(), destination_.c_str(), 0, -1000000},
  };
  for (const auto& c : cases) {
    // Only -1 is accepted as a negative length. A refusal must come before the destination is
    // opened, as opening it would create the file.
    EXPECT_EQ(CopyFileEx(c.source, c.destination, c.offset, c.length), 0);
    EXPECT_EQ(AppendFileEx(c.source, c.destination, c.offset, c.length), 0);
    EXPECT_FALSE(PathExists(destination_));
  }

  FILE* in = fopen(source_.c_str(), "rb");
  FILE* out = fopen(destination_.c_str(), "wb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // The overload for streams refuses the same numbers and must not have written anything, so the
  // file that fopen made stays empty.
  EXPECT_EQ(CopyFileEx(in, out, -1, 10), 0);
  EXPECT_EQ(CopyFileEx(in, out, 0, -2), 0);
  fclose(in);
  fclose(out);
  EXPECT_EQ(ReadFile(destination_), "");
}

TEST_F(CopyTest, FailedOpensAndWrites) {
  EXPECT_EQ(CopyFileEx((dir_ / "missing").c_str(), destination_.c_str(), 0, -1), 0);
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(PathExists(destination_));
  EXPECT_EQ(CopyFileEx(source_.c_str(), (dir_ / "no/such/dir").c_str(), 0, -1), 0);
  EXPECT_EQ(AppendFileEx(source_.c_str(), (dir_ / "no/such/dir").c_str(), 0, -1), 0);
  // Few enough bytes to stay in the stream's buffer: the full device refuses
  // them only when the destination is closed.
  WriteFile(source_, "ten bytes!");
  EXPECT_EQ(CopyFileEx(source_.c_str(), "/dev/full", 0, -1), 0);
  EXPECT_EQ(AppendFileEx(source_.c_str(), "/dev/full", 0, -1), 0);
}

// A pipe cannot be positioned, so the call has to fail even though offset 0 is where the stream
// already stands.
TEST_F(CopyTest, UnseekableSourceFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "data", 4), 4);
  // With the write end closed, a copy that read the pipe regardless would meet its end instead of
  // blocking for ever.
  close(fds[1]);
  FILE* in = fdopen(fds[0], "rb");
  FILE* out = fopen(destination_.c_str(), "wb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CopyFileEx(in, out, 0, -1), 0);
  fclose(in);
  fclose(out);
}

TEST_F(CopyTest, AppendAddsAtTheEnd) {
  WriteFile(source_, "0123456789");
  EXPECT_EQ(AppendFileEx(source_.c_str(), destination_.c_str(), 0, -1), 1);  // created
  EXPECT_EQ(AppendFileEx(source_.c_str(), destination_.c_str(), 0, -1), 1);
  EXPECT_EQ(ReadFile(destination_), "01234567890123456789");
  // Offset 2 with length 3 adds "234", offset 8 with length 50 is cut to "89", and offset 50 lies
  // past the ten bytes, so it adds nothing yet still returns 1.
  EXPECT_EQ(AppendFileEx(source_.c_str(), destination_.c_str(), 2, 3), 1);
  EXPECT_EQ(AppendFileEx(source_.c_str(), destination_.c_str(), 8, 50), 1);
  EXPECT_EQ(AppendFileEx(source_.c_str(), destination_.c_str(), 50, 5), 1);
  EXPECT_EQ(ReadFile(destination_), "0123456789012345678923489");
}

// The three hexadecimal numbers of the next temporary name: the index, the
// process id and the next rand(), which the seed makes known in advance.
std::string NextNumbers(unsigned seed) {
  // Seeds twice: once to see the next rand(), once to put the generator back so that the code
  // under test draws the same number. A call to rand() or a change of TempFileIndex in between
  // would spoil the prediction. The numbers are joined without separators: index 10, process 255
  // and random 16 give "aff10". Three numbers of up to 8 digits and the NUL need 25 bytes.
  srand(seed);
  const int next_rand = rand();
  srand(seed);
  char numbers[32];
  snprintf(numbers, sizeof(numbers), "%x%x%x", static_cast<unsigned>(TempFileIndex),
           static_cast<unsigned>(getpid()), static_cast<unsigned>(next_rand));
  return numbers;
}

mode_t ModeOf(const std::string& path) {
  // lstat describes a symbolic link itself, not its target. A missing path gives 0, which no file
  // type check accepts.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST(TempFileTest, CreatesEmptyPrivateFilesWithNewNames) {
  ScratchDir dir;
  std::string first;
  std::string second;
  ASSERT_TRUE(GetTemporaryFile(first, dir.path(), ".txt", "job", ""));
  // The slash at the end must not be doubled: the checks below expect exactly one slash between
  // the directory and the name.
  ASSERT_TRUE(GetTemporaryFile(second, dir.path() + "/", ".txt", "job", ""));
  regex_t name;
  ASSERT_EQ(regcomp(&name, "^job[0-9a-f]+\\.txt$", REG_EXTENDED | REG_NOSUB), 0);
  for (const std::string& path : {first, second}) {
    ASSERT_EQ(path.compare(0, dir.path().size() + 1, dir.path() + "/"), 0) << path;
    EXPECT_EQ(regexec(&name, path.c_str() + dir.path().size() + 1, 0, nullptr, 0), 0) << path;
    const mode_t mode = ModeOf(path);
    EXPECT_TRUE(S_ISREG(mode)) << path;
    // The mask covers the set-id and sticky bits too, so the file must be readable and writable by
    // its owner and carry no other permission.
    EXPECT_EQ(mode & 07777, 0600u) << path;
    EXPECT_EQ(ReadFile(path), "");
  }
  regfree(&name);
  EXPECT_NE(first, second);
}

TEST(TempFileTest, NameIsBuiltFromItsParts) {
  ScratchDir dir;
  // A dot is put before an extension that lacks one, a lone "." counts as no extension, and
  // "..log" is kept as it is. Single spaces inside a part are allowed.
  const struct {
    std::string directory;
    const char* extension;
    const char* prefix;
    const char* suffix;
    const char* before;  // expected text before the numbers, after the directory
    const char* after;   // expected text after the numbers
  } cases[] = {
      {dir.path(), ".txt", "job", "", "/job", ".txt"},
      {dir.path(), "txt", "job", "", "/job", ".txt"},
      {dir.path() + "/", ".", "a", "-b", "/a", "-b"},
      {dir.path(), "", "", "", "/", ""},
      {dir.path(), "..log", "p", "", "/p", "..log"},
      {dir.path(), "log", "p q", "s t", "/p q", "s t.log"},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    // The name must be predicted before the call, which uses the seed and the index that
    // NextNumbers has just read.
    const std::string expected = dir.path() + c.before + NextNumbers(++seed) + c.after;
    std::string result;
    EXPECT_TRUE(GetTemporaryFile(result, c.directory, c.extension, c.prefix, c.suffix));
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(PathExists(expected));
  }
}

// A part that cleaning would change (tabs, line ends, repeated spaces,
// spaces at either end) or that holds a NUL is refused: rewritten, it would
// name another path (a directory without its line end, a name cut at the
// NUL), and nothing may be created there.
TEST(TempFileTest, PartsThatWouldBeRewrittenAreRefused) {
  ScratchDir dir;
  // These directories exist so that a cleaned part would lead somewhere usable: "sub" for "sub"
  // with a line end, "a b" for the name with two spaces or a tab. Rewriting would then succeed and
  // be caught.
  tbtest::MakeDir(dir / "sub");
  tbtest::MakeDir(dir / "a b");
  // Built by count, because a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  const struct {
    std::string directory;
    std::string extension;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {dir / "sub\n", ".txt", "job", ""},
      {dir / "sub\r\n", ".txt", "job", ""},
      {dir / "a  b", ".txt", "job", ""},
      {dir / "a\tb", ".txt", "job", ""},
      {"\t" + dir.path(), ".txt", "job", ""},
      {dir.path() + " ", ".txt", "job", ""},
      {dir / "new" + nul + "/x", ".txt", "job", ""},
      {dir.path(), ".txt\n", "job", ""},
      {dir.path(), " .txt", "job", ""},
      {dir.path(), ".txt", "jo\nb", ""},
      {dir.path(), ".txt", "jo  b", ""},
      {dir.path(), ".txt", "jo" + nul + "b", ""},
      {dir.path(), ".txt", "job", "s\r"},
      {dir.path(), ".txt", "job", "s" + nul},
  };
  const tbtest::Paths before = tbtest::Snapshot(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.directory << "] [" << c.extension << "] ["
                                      << c.prefix << "] [" << c.suffix << "]");
    // An unchanged index shows that the parts are refused before any creation is tried, since each
    // failed creation advances it.
    const int index = TempFileIndex;
    // The old text shows that a failed call clears the result instead of leaving it alone.
    std::string result = "stale";
    EXPECT_FALSE(GetTemporaryFile(result, c.directory, c.extension, c.prefix, c.suffix));
    EXPECT_EQ(result, "");
    EXPECT_EQ(TempFileIndex, index);
    EXPECT_EQ(tbtest::Snapshot(dir.path()), before);
  }
}

TEST(TempFileTest, TakenNamesAreSkippedAndNeverFollowed) {
  ScratchDir dir;
  const std::string target = dir / "target";
  const struct {
    const char* kind;
    void (*plant)(const std::string& name, const std::string& target);
  } cases[] = {
      {"dangling symbolic link",
       [](const std::string& name, const std::string& target) {
         // The target does not exist, so an open that followed the link would create it; the check
         // on target below would notice.
         ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
       }},
      {"directory", [](const std::string& name, const std::string&) { tbtest::MakeDir(name); }},
      {"unreadable file",
       [](const std::string& name, const std::string&) {
         WriteFile(name, "keep");
         chmod(name.c_str(), 0);
       }},
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    // Takes the very name that the next call will try first, so that the call has to go on to
    // another.
    const std::string planted = dir / ("job" + NextNumbers(++seed) + ".txt");
    c.plant(planted, target);
    const mode_t planted_mode = ModeOf(planted);
    const int index = TempFileIndex;
    std::string result;
    EXPECT_TRUE(GetTemporaryFile(result, dir.path(), ".txt", "job", "")) << c.kind;
    EXPECT_NE(result, planted) << c.kind;
    EXPECT_TRUE(S_ISREG(ModeOf(result))) << c.kind;
    // The index moves on by one for the failed attempt and not for the one that succeeded.
    EXPECT_EQ(TempFileIndex, index + 1) << c.kind;
    EXPECT_FALSE(PathExists(target)) << c.kind;
    // What was planted must still be there with the same type and permissions, neither replaced
    // nor removed.
    EXPECT_EQ(ModeOf(planted), planted_mode) << c.kind;
  }
}

TEST(TempFileTest, GivesUpAfterElevenFailedCreations) {
  ScratchDir dir;
  std::string result = "stale";
  const int index = TempFileIndex;
  EXPECT_FALSE(GetTemporaryFile(result, dir / "missing", ".txt", "job", ""));
  EXPECT_EQ(result, "");
  // Each of the eleven failed attempts advances the index once, and then the call gives up.
  EXPECT_EQ(TempFileIndex, index + 11);
  // The lock was released.
  EXPECT_TRUE(GetTemporaryFile(result, dir.path(), ".txt", "job", ""));
}

TEST(TempFileTest, ThreadsNeverShareAName) {
  ScratchDir dir;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 25;
  // There is one list for each thread, all made before the threads start, so the lists need no
  // lock; they are read after the joins.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&dir, &names, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        std::string result;
        // A failed call adds no name, which the size check after the joins reports.
        if (GetTemporaryFile(result, dir.path(), "tmp", "t", "")) names[t].push_back(result);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kCallsEach));
    for (const std::string& name : list) {
      unique.insert(name);
      EXPECT_TRUE(PathExists(name)) << name;
    }
  }
  // All 8 x 25 = 200 names must differ, within a thread and between threads.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kCallsEach));
}

TEST(TempFileTest, RidesOutAShortageOfDescriptors) {
  ScratchDir dir;
  std::string result;
  // The sanitizers need descriptors of their own when they first check an
  // object, so every such check runs while descriptors are to be had: a first
  // call before, and a helper thread that starts before and ends after.
  ASSERT_TRUE(GetTemporaryFile(result, dir.path(), ".txt", "warm", ""));
  std::vector<int> held;
  // Also guards held: the test fills it before setting stage 2, and the helper reads its last
  // element only after seeing that stage.
  std::atomic<int> stage(0);  // 1: helper running, 2: all taken, 3: test done
  const auto wait_for = [&stage](int wanted) {
    while (stage.load() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The probe gets the lowest free descriptor. With a limit of probe + 4, at most four more can be
  // opened: if the probe is 5, the limit is 9 and numbers 5 to 8 are left.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(probe) + 4;

  std::thread releaser([&] {
    stage = 1;
    wait_for(2);
    // The call under test starts meanwhile with no descriptor free, and can succeed only by trying
    // again until this thread gives one back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(held.back());
    wait_for(3);
  });
  wait_for(1);
  const bool lowered_ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  for (int fd; lowered_ok && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(fd);
  }
  // errno has to be read before any other call can change it. EMFILE confirms that the loop ended
  // at the process's own limit and not for another reason.
  const bool was_exhausted = !held.empty() && errno == EMFILE;
  if (held.empty()) held.push_back(-1);  // keeps the helper's close harmless
  stage = 2;
  const bool created = GetTemporaryFile(result, dir.path(), ".txt", "job", "");
  // The last descriptor is left out because the helper closes that one; closing it here too could
  // hit a descriptor opened since under the same number.
  for (size_t i = 0; i + 1 < held.size(); ++i) close(held[i]);
  setrlimit(RLIMIT_NOFILE, &saved);
  stage = 3;
  // The limit is restored and the helper joined before the first ASSERT: an early return with the
  // thread still joinable would end the whole program.
  releaser.join();
  ASSERT_TRUE(lowered_ok);
  EXPECT_TRUE(was_exhausted);
  EXPECT_TRUE(created);
  EXPECT_TRUE(PathExists(result));
}

// Every piece that freadline returns for `content` with a buffer of `size`.
std::vector<std::string> ReadPieces(const std::string& content, int size) {
  ScratchDir dir;
  WriteFile(dir / "lines", content);
  FILE* stream = fopen((dir / "lines").c_str(), "rb");
  std::vector<std::string> pieces;
  if (stream == nullptr) return pieces;
  // Exactly as large as the size passed on, so that a write past the end leaves the allocation and
  // can be detected.
  std::vector<char> buffer(size);
  while (freadline(buffer.data(), size, stream) == 1) pieces.emplace_back(buffer.data());
  fclose(stream);
  return pieces;
}

TEST(FreadlineTest, ReadsLinesInPieces) {
  using Pieces = std::vector<std::string>;
  // A piece holds at most size - 2 characters: with 10, twelve letters come as eight and four, and
  // with 3 they come singly. A line of exactly eight fills its piece, so its line end is read next
  // as an empty one. One "\r" straight before "\n" is dropped with it, and further ones stay.
  const struct {
    const char* content;
    int size;
    Pieces expected;
  } cases[] = {
      {"abcdefghijkl\n", 10, {"abcdefgh", "ijkl"}},
      {"abcdefgh\nnext", 10, {"abcdefgh", "", "next"}},  // the line end is a piece of its own
      {"one\r\ntwo\n\nthree", 80, {"one", "two", "", "three"}},
      {"a\r\r\n", 80, {"a\r"}},
      {"\r\n", 80, {""}},
      {"", 80, {}},
      {"abc\n", 3, {"a", "b", "c", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadPieces(c.content, c.size), c.expected) << c.content << " / " << c.size;
  }
}

TEST(FreadlineTest, BuffersTooSmallReadNothing) {
  ScratchDir dir;
  WriteFile(dir / "lines", "line\n");
  FILE* stream = fopen((dir / "lines").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  char buffer[16];
  memset(buffer, 'X', sizeof(buffer));
  EXPECT_EQ(freadline(buffer, 0, stream), 0);
  EXPECT_EQ(buffer[0], 'X');
  EXPECT_EQ(freadline(buffer, -5, stream), 0);
  EXPECT_EQ(buffer[0], 'X');
  // Sizes 1 and 2 leave no room for a character, so the call returns 0 but still ends the buffer
  // with a NUL. With 0 or less it must not touch the buffer at all.
  for (int size : {1, 2}) {
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(freadline(buffer, size, stream), 0) << size;
    EXPECT_EQ(buffer[0], '\0') << size;
    EXPECT_EQ(buffer[size], 'X') << size;
  }
  // Nothing was consumed.
  EXPECT_EQ(freadline(buffer, sizeof(buffer), stream), 1);
  EXPECT_STREQ(buffer, "line");
  fclose(stream);
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several entries are decoys: a Port before any header, "portal" that begins like "port", a
    // second [main] whose keys must stay hidden, and "Piece=" placed after 254 other bytes of the
    // same line.
    WriteFile(path_,
              "Port=1\n"
              "[Server]\n"
              "Port = 80\n"
              "name=Main  Host\n"
              "portal=2\n"
              " [ Main ] \n"
              "Key=main value\n"
              "\n"
              "Other line\n"
              "[main]\n"
              "Key=second\n"
              "Only=second only\n"
              "[Crlf] text after the header\r\n"
              "Key = crlf value\r\n"
              "[Tabs]\n"
              "\tSpaced\t=\t a \t b \t\n"
              "Empty=\n"
              "Case=MiXeD\n"
              "[Long]\n" +
                  std::string(254, 'a') + "Piece=tail of a long line\n" +
                  "Big=" + std::string(300, 'b') + "\n");
  }

  std::string Get(const char* section, const char* key, const char* default_value = "dflt") {
    // Larger than the longest value in the file, 300 bytes, so nothing is cut here; cutting has
    // its own test.
    char output[512];
    GetFromProfile(path_.c_str(), output, sizeof(output), section, key, default_value);
    return output;
  }

  ScratchDir dir_;
  const std::string path_ = dir_ / "profile.ini";
};

TEST_F(ProfileTest, FindsKeysInTheirSection) {
  // Sections and keys match in any letter case, while a value keeps its own. Whitespace in a value
  // is cleaned: both ends are trimmed and each run becomes one space, so "Main  Host" reads as
  // "Main Host". A key with nothing after "=" gives an empty string, not the default.
  const struct {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"server", "PORT", "80"},
      {"SERVER", "name", "Main Host"},
      {"Server", "portal", "2"},
      {"server", "Key", "dflt"},        // only after the next "[" line
      {"server", "Por", "dflt"},        // a key is followed by "="
      {"serv", "port", "dflt"},         // a header is the whole name in brackets
      {"main", "key", "main value"},    // " [ Main ] "
      {"main", "Only", "dflt"},         // the second [main] is never searched
      {"crlf", "KEY", "crlf value"},
      {"tabs", "spaced", "a b"},
      {"tabs", "empty", ""},            // found, and empty
      {"tabs", "case", "MiXeD"},
      {"missing", "port", "dflt"},
      {"long", "piece", "dflt"},  // the tail of a long line is not a line
      {"long", "big", std::string(300, 'b')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << " / " << c.key;
  }
}

TEST_F(ProfileTest, MissingFileGivesTheDefault) {
  char output[32];
  GetFromProfile((dir_ / "none.ini").c_str(), output, sizeof(output), "server", "port", "d");
  EXPECT_STREQ(output, "d");
  // A null path is treated like a missing file and gives the default.
  GetFromProfile(nullptr, output, sizeof(output), "server", "port", "e");
  EXPECT_STREQ(output, "e");
}

TEST_F(ProfileTest, ResultsAreCutToTheOutputSize) {
  // The size includes the closing NUL: 4 leaves "def" of the default, and "Main Host" with its
  // nine characters needs 10. Found values and defaults are cut alike, and size 0 writes nothing,
  // not even the NUL.
  const struct {
    const char* key;
    const char* default_value;
    unsigned size;
    const char* expected;  // null: nothing written
  } cases[] = {
      {"missing", "defaultvalue", 4, "def"},
      {"missing", "defaultvalue", 1, ""},
      {"missing", "defaultvalue", 0, nullptr},
      {"missing", "ab", 3, "ab"},
      {"name", "d", 3, "Ma"},
      {"name", "d", 10, "Main Host"},
      {"name", "d", 0, nullptr},
  };
  for (const auto& c : cases) {
    char output[32];
    memset(output, 'X', sizeof(output));
    GetFromProfile(path_.c_str(), output, c.size, "server", c.key, c.default_value);
    if (c.expected == nullptr) {
      EXPECT_EQ(output[0], 'X') << c.key << " / " << c.size;
    } else {
      EXPECT_STREQ(output, c.expected) << c.key << " / " << c.size;
    }
    // The first byte after the given size must be untouched. The largest size used is 10, so this
    // index stays inside the 32 bytes.
    EXPECT_EQ(output[c.size], 'X') << c.key << " / " << c.size;
  }
}

// `head`, then as many copies of `filler` as make it `length` bytes long.
// REQUIRES: length >= head.size().
std::string PaddedTo(size_t length, const std::string& head, char filler = 'x') {
  // A head longer than length would make this unsigned difference wrap round to a huge count.
  return head + std::string(length - head.size(), filler);
}

// Lines are read whole, however long: what follows the first 254 bytes of a
// line is neither a key, nor a header, nor a line that ends the section.
TEST(ProfileLongLinesTest, LongLinesAreReadWhole) {
  const std::string huge_value(100000, 'h');
  // The padding puts the misleading text exactly after byte 254. In the first case "Comment=" and
  // 246 fillers are followed by "port=1", which belongs to the comment's value; a reader that took
  // the line in pieces of 254 would see a key there and return 1 instead of 80.
  const struct {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"the tail of a long value is no key",
       "[Server]\n" + PaddedTo(254, "Comment=") + "port=1\nport=80\n", "server", "port", "80"},
      {"the tail of a long line is no header",
       "[Other]\n" + PaddedTo(254, "text=") + "[Server]\nport=2\n[Server]\nport=80\n", "server",
       "port", "80"},
      {"the tail of a long line ends no section",
       "[Server]\n" + PaddedTo(254, "note=") + "[Other]\nport=80\n", "server", "port", "80"},
      {"a long line before the header",
       PaddedTo(254, "; ") + "[Server]\nport=2\n[Server]\nport=80\n", "server", "port", "80"},
      {"a long value comes whole", "[Server]\nBig=" + std::string(300, 'b') + "\r\n", "server",
       "big", std::string(300, 'b')},
      {"a huge value comes whole", "[Server]\nHuge=" + huge_value + "\nport=80\n", "server",
       "huge", huge_value},
      {"a huge line is one line", "[Server]\n" + PaddedTo(100000, "x=") + "\nport=80\n", "server",
       "port", "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "long.ini", c.content);
    // Holds the largest value, 100000 bytes, with room to spare, so a short result can only come
    // from the reading.
    std::vector<char> output(huge_value.size() + 100);
    GetFromProfile((dir / "long.ini").c_str(), output.data(), output.size(), c.section, c.key,
                   "dflt");
    EXPECT_EQ(std::string(output.data()), c.expected);
  }
}

// Section names and keys are matched whole, however long: neither is cut to
// a prefix that other names share.
TEST(ProfileNamesTest, LongNamesAreMatchedWhole) {
  // The names have 150 characters and their rivals 160 of the same letter. Cut to 150 or fewer,
  // the two would be equal, and the lookup would return "wrong".
  const std::string section(150, 's');
  const std::string key(150, 'k');
  const struct {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"both as written", "[" + section + "]\n" + key + "=v\n", "v"},
      {"a longer key that begins like it",
       "[" + section + "]\n" + std::string(160, 'k') + "=wrong\n" + key + "=v\n", "v"},
      {"only a longer key", "[" + section + "]\n" + std::string(160, 'k') + "=wrong\n", "dflt"},
      {"only a longer section", "[" + std::string(160, 's') + "]\n" + key + "=wrong\n", "dflt"},
      {"a longer section first",
       "[" + std::string(160, 's') + "]\n" + key + "=wrong\n[" + section + "]\n" + key + "=v\n",
       "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteFile(dir / "long.ini", c.content);
    char output[256];
    GetFromProfile((dir / "long.ini").c_str(), output, sizeof(output), section.c_str(),
                   key.c_str(), "dflt");
    EXPECT_EQ(std::string(output), c.expected);
  }
}

}  // namespace
