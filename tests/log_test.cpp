#include "foundation/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cwchar>
#include <future>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guarded_open.h"
#include "tests/test_util.h"

namespace {

using tbtest::PathExists;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------- Tbfopen

TEST(TbfopenTest, MissingFileFailsAtOnce) {
  ScratchDir dir;
  const Clock::time_point start = Clock::now();
  errno = 0;
  FILE* file = Tbfopen((dir / "missing").c_str(), "rb");
  const int error = errno;
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_LT(SecondsSince(start), 0.4);  // no half-second retry
}

TEST(TbfopenTest, NullArgumentsGiveNull) {
  EXPECT_EQ(Tbfopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(Tbfopen("/dev/null", nullptr), nullptr);
}

// Every mode fopen understands keeps its meaning and gets a close-on-exec
// descriptor, including modes with a character set and long flag runs.
TEST(TbfopenTest, EveryModeOpensCloseOnExec) {
  ScratchDir dir;
  const std::string path = dir / "file";
  const struct {
    const char* mode;
    const char* content_after;  // file content after writing "xy" (or not)
  } cases[] = {
      {"rb", "old"},          {"r", "old"},        {"rt", "old"},
      {"wb", "xy"},           {"ab", "oldxy"},     {"r+b", "xyd"},
      {"rb+", "xyd"},         {"wbbbbbbb", "xy"},
  };
  for (const auto& c : cases) {
    WriteFile(path, "old");
    FILE* file = Tbfopen(path.c_str(), c.mode);
    ASSERT_NE(file, nullptr) << c.mode;
    const int flags = fcntl(fileno(file), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << c.mode;
    if (c.mode[0] != 'r' || strchr(c.mode, '+') != nullptr) fputs("xy", file);
    fclose(file);
    EXPECT_EQ(ReadFile(path), c.content_after) << c.mode;
  }
}

TEST(TbfopenTest, CharacterSetModeOpensCloseOnExec) {
  ScratchDir dir;
  const std::string path = dir / "file";
  WriteFile(path, "x");
  // The C library keeps the conversion state of a ",ccs=" stream after
  // fclose, which the leak checker reports; the child ends before it looks.
  EXPECT_EXIT(
      {
        FILE* file = Tbfopen(path.c_str(), "r,ccs=UTF-8");
        const bool ok = file != nullptr && (fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) != 0 &&
                        fgetwc(file) == L'x';
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs /bin/sh in a child started with fork and execve and reports whether
// descriptor `fd` is open in it.
bool OpenInExecutedProgram(int fd) {
  const std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::vector<char> command(script.begin(), script.end());
  command.push_back('\0');
  char* argv[] = {sh, dash_c, command.data(), nullptr};
  char* envp[] = {nullptr};
  const pid_t child = fork();
  if (child == 0) {
    execve(sh, argv, envp);
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 127) << "could not run /bin/sh";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TbfopenTest, StreamIsNotInheritedAcrossExec) {
  ScratchDir dir;
  const std::string path = dir / "file";
  WriteFile(path, "x");
  FILE* file = Tbfopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // A plain duplicate is inherited: it shows that the probe sees descriptors.
  const int inheritable = dup(fileno(file));
  ASSERT_GE(inheritable, 0);
  EXPECT_TRUE(OpenInExecutedProgram(inheritable));
  EXPECT_FALSE(OpenInExecutedProgram(fileno(file)));
  close(inheritable);
  fclose(file);
}

// Lowers the descriptor limit of the process and fills the descriptor table,
// undoing both on destruction.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(probe) + 16;
    close(probe);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~FullDescriptorTable() { Release(); }

  // Closes every held descriptor and restores the limit.
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  bool full() const { return full_ && !held_.empty(); }
  // Hands one held descriptor to the caller, who closes it; -1 if none.
  int TakeOne() {
    if (held_.empty()) return -1;
    const int fd = held_.back();
    held_.pop_back();
    return fd;
  }

 private:
  rlimit saved_;
  std::vector<int> held_;
  bool full_ = false;
};

TEST(TbfopenTest, RetriesUntilADescriptorFrees) {
  ScratchDir dir;
  const std::string path = dir / "file";
  WriteFile(path, "x");
  // The freeing thread starts before the table fills and ends after it is
  // released: the sanitizers' checks made while a thread starts and ends need
  // descriptors of their own.
  std::promise<int> filled;
  std::promise<void> released;
  std::thread freer([ready = filled.get_future(), done = released.get_future()]() mutable {
    const int fd = ready.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (fd >= 0) close(fd);
    done.wait();
  });
  FullDescriptorTable table;
  const bool full = table.full();
  FILE* plain = fopen(path.c_str(), "rb");  // fails when the table is full
  filled.set_value(table.TakeOne());
  const Clock::time_point start = Clock::now();
  FILE* file = Tbfopen(path.c_str(), "rb");
  const double elapsed = SecondsSince(start);
  if (plain != nullptr) fclose(plain);
  if (file != nullptr) fclose(file);
  table.Release();
  released.set_value();
  freer.join();
  ASSERT_TRUE(full);
  ASSERT_EQ(plain, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_GE(elapsed, 0.6);
  EXPECT_LT(elapsed, 5.0);
}

TEST(TbfopenTest, GivesUpAfterTenSeconds) {
  ScratchDir dir;
  const std::string path = dir / "file";
  WriteFile(path, "x");
  // Start in the second half of a second of time(): the give-up test counts
  // whole seconds, so the wait is then 10.5 s instead of up to 11.5 s.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long ms = now.tv_nsec / 1000000;
  if (ms < 520) std::this_thread::sleep_for(std::chrono::milliseconds(550 - ms));
  FullDescriptorTable table;
  ASSERT_TRUE(table.full());
  const Clock::time_point start = Clock::now();
  FILE* file = Tbfopen(path.c_str(), "rb");
  const double elapsed = SecondsSince(start);
  EXPECT_EQ(file, nullptr);
  if (file != nullptr) fclose(file);
  EXPECT_GT(elapsed, 10.0);
  EXPECT_LT(elapsed, 11.5);
}

// ---------------------------------------------------------------- TbLog

// "%016lx" of the calling thread, formatted independently of the log.
std::string ThreadPart() {
  std::ostringstream out;
  out << std::hex << std::setw(16) << std::setfill('0')
      << static_cast<unsigned long>(pthread_self());
  return out.str();
}

std::string DatePart(time_t when) {
  tm local;
  localtime_r(&when, &local);
  std::ostringstream out;
  out << std::setfill('0') << std::setw(2) << local.tm_mday << '/' << std::setw(2)
      << local.tm_mon + 1 << '/' << local.tm_year + 1900 << " - " << std::setw(2)
      << local.tm_hour << ':' << std::setw(2) << local.tm_min << ':' << std::setw(2)
      << local.tm_sec;
  return out.str();
}

// A log line: its thread part (16 hexadecimal digits), its date part
// ("dd/mm/yyyy - hh:mm:ss") and what follows the prefix.
struct Line {
  std::string thread;
  std::string date;
  std::string message;
};

// Splits `text` at the end of the log prefix; false when it does not begin
// with one.
bool SplitLine(const std::string& text, Line* line) {
  static const char kShape[] = "xxxxxxxxxxxxxxxx - dd/dd/dddd - dd:dd:dd - ";
  constexpr size_t kLength = sizeof(kShape) - 1;
  if (text.size() < kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (kShape[i]) {
      case 'x':
        if (!digit && !(c >= 'a' && c <= 'f')) return false;
        break;
      case 'd':
        if (!digit) return false;
        break;
      default:
        if (c != kShape[i]) return false;
    }
  }
  line->thread = text.substr(0, 16);
  line->date = text.substr(19, 21);
  line->message = text.substr(kLength);
  return true;
}

// Entries of `dir` other than "." and "..".
int EntryCount(const std::string& dir) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(stream);
  return count;
}

class TbLogTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  const std::string path_ = dir_ / "app.log";
};

TEST_F(TbLogTest, LineFormat) {
  TbLog log(true);
  log.Init(path_);
  const std::string message = "a\tb\r\nc \x01\xff";
  const time_t before = time(nullptr);
  log.WriteMessage(message);
  const time_t after = time(nullptr);

  const std::string content = ReadFile(path_);
  Line line;
  ASSERT_TRUE(SplitLine(content, &line)) << content;
  EXPECT_EQ(line.thread, ThreadPart());
  bool date_matches = false;
  for (time_t t = before; t <= after; ++t) date_matches |= line.date == DatePart(t);
  EXPECT_TRUE(date_matches) << line.date;
  EXPECT_EQ(line.message, message + "\n");
}

TEST_F(TbLogTest, LinesAreAppendedWithTheWritersThreadId) {
  TbLog log(true);
  log.Init(path_);
  log.WriteMessage("first");
  std::string other_thread;
  std::thread([&] {
    other_thread = ThreadPart();
    log.WriteMessage("second");
  }).join();

  std::istringstream lines(ReadFile(path_));
  const std::pair<std::string, std::string> expected[] = {{ThreadPart(), "first"},
                                                          {other_thread, "second"}};
  for (const auto& [thread, message] : expected) {
    std::string text;
    ASSERT_TRUE(std::getline(lines, text));
    Line line;
    ASSERT_TRUE(SplitLine(text, &line)) << text;
    EXPECT_EQ(line.thread, thread);
    EXPECT_EQ(line.message, message);
  }
  std::string extra;
  EXPECT_FALSE(std::getline(lines, extra));
}

TEST_F(TbLogTest, EmptyMessageWritesNothing) {
  TbLog log(true);
  log.Init(path_);
  log.WriteMessage("");
  EXPECT_TRUE(PathExists(path_));
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(TbLogTest, DefaultLogWritesOnlyWhenEnabledAndInitialised) {
  TbLog log;
  log.WriteMessage("no path, disabled");
  log.Init(path_);
  log.WriteMessage("disabled");
  EXPECT_EQ(ReadFile(path_), "");
  log.EnableLog(true);
  log.WriteMessage("written");
  const std::string content = ReadFile(path_);
  EXPECT_EQ(content.find("disabled"), std::string::npos) << content;
  EXPECT_NE(content.find(" - written\n"), std::string::npos) << content;
  log.EnableLog(false);
  log.WriteMessage("off again");
  EXPECT_EQ(ReadFile(path_), content);
}

TEST_F(TbLogTest, EnabledLogWithoutPathCreatesNoFile) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  TbLog log(true);
  log.WriteMessage("nowhere");
  log.Init("");
  log.WriteMessage("nowhere either");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(EntryCount(dir_.path()), 0);
}

TEST_F(TbLogTest, InitEmptiesTheFileEvenWhileDisabled) {
  WriteFile(path_, "old content\n");
  TbLog log;
  log.Init(path_);
  EXPECT_TRUE(PathExists(path_));
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(TbLogTest, EmptyInitTurnsWritingOffUntilTheNextInit) {
  const std::string second = dir_ / "second.log";
  TbLog log(true);
  log.Init(path_);
  log.WriteMessage("one");
  const std::string after_one = ReadFile(path_);
  log.Init("");
  log.WriteMessage("two");
  EXPECT_EQ(ReadFile(path_), after_one);
  log.Init(second);
  log.WriteMessage("three");
  EXPECT_EQ(ReadFile(path_), after_one);
  EXPECT_NE(ReadFile(second).find(" - three\n"), std::string::npos);
}

TEST_F(TbLogTest, RemovedFileIsCreatedAgain) {
  TbLog log(true);
  log.Init(path_);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  log.WriteMessage("back");
  EXPECT_NE(ReadFile(path_).find(" - back\n"), std::string::npos);
}

TEST_F(TbLogTest, UnopenablePathStaysSet) {
  const std::string later = dir_ / "later";
  const std::string path = later + "/app.log";
  TbLog log(true);
  log.Init(path);  // the directory is missing: nothing happens
  log.WriteMessage("lost");
  tbtest::MakeDir(later);
  log.WriteMessage("kept");
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find(" - kept\n"), std::string::npos);
}

// Messages larger than a stdio buffer take several writes each, so only the
// object's lock keeps lines from several threads whole.
TEST_F(TbLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr int kMessages = 40;
  constexpr size_t kLength = 20000;
  TbLog log(true);
  log.Init(path_);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string message(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) log.WriteMessage(message);
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::istringstream lines(ReadFile(path_));
  int counts[kThreads] = {};
  std::string text;
  while (std::getline(lines, text)) {
    Line line;
    ASSERT_TRUE(SplitLine(text, &line));
    const std::string& message = line.message;
    ASSERT_EQ(message.size(), kLength);
    const int t = message[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos);
    ++counts[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kMessages) << "thread " << t;
}

}  // namespace
