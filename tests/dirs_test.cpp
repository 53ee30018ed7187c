/*
 * Checks the directory functions on real trees built in scratch directories: existence, listing,
 * creation, removal and the comparison of directory names. Most tests run a table of cases, and
 * the removal tests compare a Snapshot of what is left, in which directories end in "/", with the
 * expected set of paths. The race test works through a hook that the removal calls for a directory
 * it has opened; the hook finds its data in a global pointer, so only one swap can be installed at
 * a time. The long path tests fix what happens when a path or an entry exceeds the length the
 * functions accept.
 */
#include "util/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using tbtest::MakeDir;
using tbtest::MakeDirOfLength;
using tbtest::PathExists;
using tbtest::Paths;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::Snapshot;
using tbtest::WriteFile;

// Directory entries come in no fixed order, so listings are sorted before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------ existence

TEST(DirsTest, FileExistAndDirExist) {
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  const std::string file = scratch / "file";
  MakeDir(dir);
  WriteFile(file, "x");
  ASSERT_EQ(symlink(dir.c_str(), (scratch / "link").c_str()), 0);
  // FileExist takes the path as it is, and a backslash is an ordinary character in a file name
  // here, so "dir\" names nothing. DirExist strips trailing separators first, which leaves nothing
  // of "/" and makes the root count as missing.
  const struct {
    std::string path;
    int file_exist;
    int dir_exist;
  } cases[] = {
      {dir, 1, 1},
      {dir + "/", 1, 1},
      {dir + "\\", 0, 1},     // a trailing backslash goes too
      {dir + "\\/", 0, 1},    // "/" first, then the backslash
      {dir + "//", 1, 1},
      {scratch / "link", 1, 1},
      {file, 1, 0},
      {scratch / "missing", 0, 0},
      {"/", 1, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExist(c.path.c_str()), c.file_exist) << "[" << c.path << "]";
    EXPECT_EQ(DirExist(c.path.c_str()), c.dir_exist) << "[" << c.path << "]";
  }
  EXPECT_EQ(FileExist(nullptr), 0);
  EXPECT_EQ(DirExist(nullptr), 0);
}

TEST(DirsTest, IsDirEmpty) {
  ScratchDir scratch;
  MakeDir(scratch / "hidden_only");
  WriteFile(scratch / "hidden_only/.profile", "");
  MakeDir(scratch / "hidden_only/.git");
  MakeDir(scratch / "visible");
  WriteFile(scratch / "visible/a", "");
  MakeDir(scratch / "subdir_only");
  MakeDir(scratch / "subdir_only/s");
  MakeDir(scratch / "empty");
  WriteFile(scratch / "file", "");
  // True means only that nothing visible was found. It is also the answer for a missing directory,
  // a plain file and a directory with hidden entries, so it does not promise that rmdir would
  // succeed.
  const struct {
    std::string dir;
    bool empty;
  } cases[] = {
      {scratch / "missing", true},      {scratch / "hidden_only", true},
      {scratch / "visible", false},     {scratch / "visible/", false},
      {scratch / "subdir_only", false}, {scratch / "empty", true},
      {scratch / "file", true},         {"/", true},  // the root normalises to ""
  };
  for (const auto& c : cases) EXPECT_EQ(IsDirEmpty(c.dir.c_str()), c.empty) << c.dir;
  EXPECT_TRUE(IsDirEmpty(nullptr));
}

TEST(DirsTest, CreateDir) {
  ScratchDir scratch;
  MakeDir(scratch / "existing");
  WriteFile(scratch / "file", "");
  ASSERT_EQ(symlink((scratch / "existing").c_str(), (scratch / "link").c_str()), 0);
  // Success means that the directory is there afterwards, whether or not this call made it.
  // Missing parents are not created, and a plain file in the way is a failure.
  const struct {
    std::string path;
    int result;
    bool dir_after;
  } cases[] = {
      {scratch / "existing", 1, true},   // mkdir would fail with EEXIST
      {scratch / "existing/", 1, true},
      {scratch / "link", 1, true},
      {scratch / "new", 1, true},
      {scratch / "missing/child", 0, false},
      {scratch / "file", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDir(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(DirExist(c.path.c_str()), c.dir_after ? 1 : 0) << c.path;
  }
  EXPECT_EQ(CreateDir(nullptr), 0);

  // The mask can only be read by setting it, so the second call puts the old value back.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info;
  ASSERT_EQ(stat((scratch / "new").c_str(), &info), 0);
  // With a mask of 022, for example, the new directory has mode 0755.
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

// ------------------------------------------------------------ listings

TEST(DirsTest, DirListKeepsVisibleDirectories) {
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  MakeDir(dir);
  MakeDir(dir + "/sub1");
  MakeDir(dir + "/sub2");
  MakeDir(dir + "/other");
  MakeDir(dir + "/.hidden");
  WriteFile(dir + "/sub_file", "");
  ASSERT_EQ(symlink((dir + "/sub1").c_str(), (dir + "/sublink").c_str()), 0);
  // Null, "" and "*" all list everything visible. Any other prefix has to match from the first
  // character, so "ub" does not find "sub1". A missing directory still gives 1 and adds no names,
  // while a null one gives 0.
  const struct {
    std::string dir;
    const char* prefix;
    std::vector<std::string> names;
  } cases[] = {
      {dir, nullptr, {"other", "sub1", "sub2", "sublink"}},
      {dir + "/", "", {"other", "sub1", "sub2", "sublink"}},
      {dir, "*", {"other", "sub1", "sub2", "sublink"}},
      {dir, "sub", {"sub1", "sub2", "sublink"}},
      {dir, "ub", {}},
      {scratch / "missing", nullptr, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(DirList(c.dir.c_str(), c.prefix, &names), 1) << c.dir;
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "kept");  // appended, never cleared
    names.erase(names.begin());
    EXPECT_EQ(Sorted(names), c.names) << c.dir << " " << (c.prefix ? c.prefix : "null");
  }
  std::vector<std::string> names;
  EXPECT_EQ(DirList(nullptr, nullptr, &names), 0);
  EXPECT_TRUE(names.empty());
}

TEST(DirsTest, GetFirstFileDir) {
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  MakeDir(dir);
  WriteFile(dir + "/abc", "");
  // The result is the full path with a single slash, whether or not the directory was given with
  // one. No match gives an empty string, as for "abcd", which is longer than the name.
  const struct {
    std::string dir;
    const char* prefix;
    std::string result;
  } cases[] = {
      {dir + "/", "ab", dir + "/abc"},
      {dir, "ab", dir + "/abc"},
      {dir, "abc", dir + "/abc"},
      {dir, "abcd", ""},
      {dir, "b", ""},
      {scratch / "missing", "*", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFirstFileDir(c.dir.c_str(), c.prefix), c.result) << c.dir << " " << c.prefix;
  }
  for (const char* every : {"*", ""}) {
    const std::string first = GetFirstFileDir(dir.c_str(), every);
    // Hidden names are not skipped here, so "." and ".." match as well, and which entry comes
    // first is up to the file system.
    const Paths possible = {dir + "/.", dir + "/..", dir + "/abc"};
    EXPECT_EQ(possible.count(first), 1u) << first;
  }
  EXPECT_EQ(GetFirstFileDir(nullptr, "*"), "");
  EXPECT_EQ(GetFirstFileDir(dir.c_str(), nullptr), "");
}

// ------------------------------------------------------------ removal

TEST(DirsTest, RemoveFileAndRemoveFiles) {
  for (const char* suffix : {"", "/"}) {
    ScratchDir scratch;
    const std::string dir = scratch / "dir";
    MakeDir(dir);
    for (const char* name : {"log1", "logA", "other", ".log"}) WriteFile(dir + "/" + name, "");
    MakeDir(dir + "/logsub");
    WriteFile(dir + "/logsub/log3", "");
    // Neither file is in `dir`: `log2` has the prefix but lies in the parent, and `dirlog` is the
    // directory's name and the prefix run together. Both would show a path that was joined
    // wrongly.
    WriteFile(scratch / "log2", "");
    WriteFile(scratch / "dirlog", "");

    RemoveFiles((dir + suffix).c_str(), "log");
    // Only log1 and logA are gone. The prefix must start the name, which spares .log, and logsub
    // stays because directories are not touched.
    EXPECT_EQ(Snapshot(scratch.path()),
              (Paths{"dir/", "dir/other", "dir/.log", "dir/logsub/", "dir/logsub/log3", "log2",
                     "dirlog"}))
        << "suffix [" << suffix << "]";

    RemoveFiles(nullptr, "*");
    RemoveFiles(dir.c_str(), nullptr);
    RemoveFiles((scratch / "missing").c_str(), "*");
    RemoveFiles((dir + suffix).c_str(), "*");  // hidden files too
    EXPECT_EQ(Snapshot(dir), (Paths{"logsub/", "logsub/log3"}));

    RemoveFile((scratch / "log2").c_str());
    RemoveFile((scratch / "missing").c_str());
    RemoveFile(nullptr);
    RemoveFile("");
    EXPECT_EQ(Snapshot(scratch.path()), (Paths{"dir/", "dir/logsub/", "dir/logsub/log3", "dirlog"}));
  }
}

// d holds files, a hidden file, subdirectories with contents and a hidden
// subdirectory.
class RemoveDirTest : public ::testing::Test {
 protected:
  // The tests also call this directly to restore the tree, so it has to work when part of it is
  // still there.
  void SetUp() override {
    MakeDir(dir_);
    for (const char* name : {"a.txt", "log1", ".hf"}) WriteFile(dir_ + "/" + name, "");
    for (const char* name : {"tmp1", "tmp2", "keep", ".hdir"}) MakeDir(dir_ + "/" + name);
    WriteFile(dir_ + "/tmp1/x", "");
    MakeDir(dir_ + "/tmp1/deeper");
    WriteFile(dir_ + "/tmp1/deeper/.y", "");
    WriteFile(dir_ + "/keep/y", "");
    WriteFile(dir_ + "/.hdir/z", "");
  }

  // Must stay declared before dir_, whose initialiser uses it.
  ScratchDir scratch_;
  const std::string dir_ = scratch_ / "d";
};

TEST_F(RemoveDirTest, FiltersChooseWhatGoes) {
  const Paths all = Snapshot(dir_);
  const Paths files = {"a.txt", "log1", ".hf"};
  // Gives `all` less every path that starts with an entry of `gone`. "tmp1/" thus takes out the
  // directory and everything below it, such as tmp1/deeper/.y.
  auto without = [&all](const Paths& gone) {
    Paths left;
    for (const std::string& path : all) {
      bool removed = false;
      for (const std::string& prefix : gone) removed |= path.compare(0, prefix.size(), prefix) == 0;
      if (!removed) left.insert(path);
    }
    return left;
  };
  // Here "" matches nothing, while null and "*" match everything. That differs from DirList, where
  // "" lists everything. The filters apply to the top directory only: a subdirectory that matches
  // goes with all its contents, hidden files included.
  const struct {
    const char* file_prefix;
    const char* dir_prefix;
    Paths left;
  } cases[] = {
      {"*", "", without(files)},
      {nullptr, "", without(files)},
      {"", "tmp", without({"tmp1/", "tmp2/"})},
      {"log", nullptr, without({"log1", "tmp1/", "tmp2/", "keep/"})},
      {"", "", all},
      {"zzz", "zzz", all},
      {".", ".", without({".hf"})},  // hidden files go, hidden directories never
  };
  for (const auto& c : cases) {
    SetUp();  // restore what the previous case removed
    // The result is true even when no entry matched, because nothing that should have gone was
    // left behind.
    EXPECT_TRUE(RemoveDir(dir_.c_str(), false, c.file_prefix, c.dir_prefix));
    EXPECT_EQ(Snapshot(dir_), c.left) << (c.file_prefix ? c.file_prefix : "null") << " / "
                                      << (c.dir_prefix ? c.dir_prefix : "null");
    EXPECT_TRUE(PathExists(dir_));
  }
}

TEST_F(RemoveDirTest, RemoveItselfIgnoresFilters) {
  // The hidden subdirectory stays, so the final rmdir fails.
  EXPECT_FALSE(RemoveDir((dir_ + "/").c_str(), true, "", ""));
  // Both filters were "", which would have kept everything had they been used. All but the hidden
  // subdirectory is gone all the same.
  EXPECT_EQ(Snapshot(dir_), (Paths{".hdir/", ".hdir/z"}));

  SetUp();
  // Clears the hidden subdirectory by hand, file first because rmdir needs it empty. After that
  // nothing stands in the way of removing the directory itself.
  ASSERT_EQ(unlink((dir_ + "/.hdir/z").c_str()), 0);
  ASSERT_EQ(rmdir((dir_ + "/.hdir").c_str()), 0);
  EXPECT_TRUE(RemoveDir(dir_.c_str(), true, "zzz", ""));
  EXPECT_FALSE(PathExists(dir_));
}

TEST_F(RemoveDirTest, NothingToRemove) {
  // With nothing to remove the call succeeds: a missing directory and a null one both give true.
  // So does a plain file, which is left where it is.
  EXPECT_TRUE(RemoveDir((scratch_ / "missing").c_str(), true, nullptr, nullptr));
  EXPECT_TRUE(RemoveDir(nullptr, true, nullptr, nullptr));
  EXPECT_TRUE(RemoveDir((dir_ + "/a.txt").c_str(), true, nullptr, nullptr));
  EXPECT_TRUE(PathExists(dir_ + "/a.txt"));
}

TEST(RemoveDirLinkTest, LinksAreRemovedNotFollowed) {
  ScratchDir scratch;
  const std::string outside = scratch / "outside";
  MakeDir(outside);
  WriteFile(outside + "/o1", "keep me");
  MakeDir(outside + "/osub");
  WriteFile(outside + "/osub/o2", "");
  // The links below lead here, so comparing with this listing after each removal shows whether one
  // of them was followed.
  const Paths outside_before = Snapshot(outside);

  const std::string tree = scratch / "tree";
  // Needs the old links gone before it runs again, because symlink fails on an existing name. A
  // failed ASSERT in it leaves only the lambda and not the test.
  auto make_tree = [&] {
    MakeDir(tree);
    WriteFile(tree + "/f", "");
    MakeDir(tree + "/sub");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/.hidden_link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/o1").c_str(), (tree + "/sub/file_link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (tree + "/sub/dangling").c_str()), 0);
  };

  make_tree();
  // Files only: the links in the top directory go, subdirectories stay.
  EXPECT_TRUE(RemoveDir(tree.c_str(), false, nullptr, ""));
  EXPECT_EQ(Snapshot(tree),
            (Paths{"sub/", "sub/.hidden_link", "sub/file_link", "sub/dangling"}));
  EXPECT_EQ(Snapshot(outside), outside_before);

  // Subdirectories only: a link to a directory is not one of them.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  EXPECT_TRUE(RemoveDir(tree.c_str(), false, "", nullptr));
  // `sub` went with the links inside it, the hidden and the dangling one included, while the link
  // in the top directory was spared by the empty file filter.
  EXPECT_EQ(Snapshot(tree), (Paths{"link"}));
  EXPECT_EQ(Snapshot(outside), outside_before);

  ASSERT_EQ(unlink((tree + "/link").c_str()), 0);
  ASSERT_EQ(rmdir(tree.c_str()), 0);
  make_tree();
  EXPECT_TRUE(RemoveDir(tree.c_str(), true, nullptr, nullptr));
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(Snapshot(outside), outside_before);
  // The listings compare names only, so the contents are checked separately.
  EXPECT_EQ(ReadFile(outside + "/o1"), "keep me");
}

// Creates `relative` under `scratch` with every missing parent.
void MakeDirs(const ScratchDir& scratch, const std::string& relative) {
  // For "a/b" the first pass makes "a". The next search finds no slash, so substr takes the whole
  // string, "a/b" is made and the loop returns.
  for (size_t end = relative.find('/'); ; end = relative.find('/', end + 1)) {
    MakeDir(scratch / relative.substr(0, end));
    if (end == std::string::npos) return;
  }
}

// Creates `count` empty files f0, f1, ... in the existing directory `dir`.
void MakeFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// A directory on the way of a removal swapped for a link to a decoy that
// holds the same names: `watched` (whose files the call removes) is reached
// through `swapped` (the same directory, or one of its parents). The swap
// is made through the removal's test seam, when `watched` has been opened and
// nothing in it removed yet: `swapped` is renamed and a link to `decoy` takes
// its name, so that `watched`, looked up again by its path, leads into the
// decoy.
struct SwapCase {
  const char* name;
  const char* watched;
  // Must be `watched` itself or a leading part of it, since the test cuts its length off the front
  // of `watched` to find the matching directory in the decoy.
  const char* swapped;
  const char* decoy;
  std::function<void(const ScratchDir&)> remove;
};

// The swap of the running case, made by SwapWhenWatchedOpens.
struct Swap {
  // Full paths, unlike those of SwapCase, which are relative to the scratch directory.
  std::string watched;
  std::string swapped;
  std::string decoy;
  // Keeps the swap from being made twice, and tells the test that it was made at all.
  bool done = false;
};
// The hook receives nothing but the path of the opened directory, so the swap it works on has to
// be reached through a global. It is null while no SwapDuringRemoval is alive.
Swap* current_swap = nullptr;

void SwapWhenWatchedOpens(const char* opened_dir) {
  Swap& swap = *current_swap;
  // The hook may be called for other directories too, such as the parent of `watched`. The
  // comparison is by exact text, so `watched` must be spelled as the removal builds the path.
  if (swap.done || swap.watched != opened_dir) return;
  // The rename must come first, because the link needs the name to be free. If either step fails,
  // `done` stays false and the test reports it.
  swap.done = rename(swap.swapped.c_str(), (swap.swapped + ".moved").c_str()) == 0 &&
              symlink(swap.decoy.c_str(), swap.swapped.c_str()) == 0;
}

// Installs SwapWhenWatchedOpens for `swap` as the removal's test seam for
// its lifetime.
class SwapDuringRemoval {
 public:
  explicit SwapDuringRemoval(Swap* swap) {
    // Set before the hook, which uses the pointer without checking it. The destructor takes them
    // away in the opposite order for the same reason.
    current_swap = swap;
    RemovalOpenedDirHook = SwapWhenWatchedOpens;
  }
  ~SwapDuringRemoval() {
    RemovalOpenedDirHook = nullptr;
    current_swap = nullptr;
  }
  // A copy would clear the hook on its destruction while the original still needed it.
  SwapDuringRemoval(const SwapDuringRemoval&) = delete;
  SwapDuringRemoval& operator=(const SwapDuringRemoval&) = delete;
};

TEST(RemoveRaceTest, DirectorySwappedForLinkCannotRedirectRemoval) {
  constexpr int kFiles = 5;
  const SwapCase cases[] = {
      {"RemoveDir, subdirectory swapped", "tree/sub", "tree/sub", "outside",
       [](const ScratchDir& scratch) { RemoveDir((scratch / "tree").c_str(), true, nullptr, nullptr); }},
      {"RemoveDir with filters, subdirectory swapped", "tree/tmp", "tree/tmp", "outside",
       [](const ScratchDir& scratch) { RemoveDir((scratch / "tree").c_str(), false, "", "tmp"); }},
      {"RemoveFiles, parent swapped", "a/b", "a", "decoy",
       [](const ScratchDir& scratch) { RemoveFiles((scratch / "a/b").c_str(), "f"); }},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    Swap swap;
    swap.watched = scratch / c.watched;
    swap.swapped = scratch / c.swapped;
    swap.decoy = scratch / c.decoy;
    // The decoy's copy of `watched`: where the link leads the path.
    const std::string copy_relative =
        std::string(c.decoy) + std::string(c.watched).substr(strlen(c.swapped));
    // For "tree/sub", swapped as a whole, the copy is the decoy itself. For "a/b" with "a"
    // swapped, "/b" remains and the copy is "decoy/b".
    MakeDirs(scratch, c.watched);
    MakeDirs(scratch, copy_relative);
    MakeFiles(swap.watched, kFiles);
    // The same names f0 to f4 as in `watched`, so a removal that looked them up by path after the
    // swap would find and delete them here.
    MakeFiles(scratch / copy_relative, kFiles);
    const Paths decoy_before = Snapshot(swap.decoy);

    {
      // The block limits the hook to this one removal, so it is gone before `swap` is and before
      // the next case begins.
      SwapDuringRemoval seam(&swap);
      c.remove(scratch);
    }
    // Without the swap the decoy would be untouched for no good reason and the case would prove
    // nothing.
    ASSERT_TRUE(swap.done) << "the removal never opened " << swap.watched;
    EXPECT_EQ(Snapshot(swap.decoy), decoy_before) << "the removal reached into the decoy";
    // The directory that was opened went on being emptied where it now is.
    const std::string moved_watched =
        swap.swapped + ".moved" + std::string(c.watched).substr(strlen(c.swapped));
    // When the parent "a" was swapped, this is "a.moved/b". An empty listing shows that the
    // removal kept to the directory it had opened, not to its path.
    EXPECT_EQ(Snapshot(moved_watched), Paths{});
  }
}

// ------------------------------------------------------------ long paths

TEST(DirsLongPathTest, PathsThatDoNotFitAreRefused) {
  ScratchDir scratch;
  const std::string dir = MakeDirOfLength(scratch.path(), 600);
  ASSERT_EQ(dir.size(), 600u);
  WriteFile(dir + "/f", "x");
  MakeDir(dir + "/s");
  ASSERT_EQ(ReadFile(dir + "/f"), "x");  // it does exist

  EXPECT_EQ(FileExist((dir + "/f").c_str()), 0);
  EXPECT_EQ(DirExist(dir.c_str()), 0);
  std::vector<std::string> names;
  // A path that is too long gives 0, whereas a directory that is merely missing gives 1 with no
  // names.
  EXPECT_EQ(DirList(dir.c_str(), nullptr, &names), 0);
  EXPECT_TRUE(names.empty());
  // The directory holds a file and a subdirectory, so true here again means only that nothing was
  // seen.
  EXPECT_TRUE(IsDirEmpty(dir.c_str()));
  EXPECT_EQ(CreateDir((dir + "/new").c_str()), 0);
  EXPECT_EQ(GetFirstFileDir(dir.c_str(), "*"), "");
  // False, although a missing directory gives true: the caller learns that something may have been
  // left behind.
  EXPECT_FALSE(RemoveDir(dir.c_str(), true, nullptr, nullptr));
  RemoveFiles(dir.c_str(), "*");
  RemoveFile((dir + "/f").c_str());
  EXPECT_EQ(Snapshot(dir), (Paths{"f", "s/"}));
}

TEST(DirsLongPathTest, EntriesThatDoNotFitArePassedOver) {
  ScratchDir scratch;
  // The directory itself still fits, and so do short entries: "/x" makes 507 bytes and "/sd" 508.
  // Only the entries with the long name, 526 bytes and more, do not.
  const std::string dir = MakeDirOfLength(scratch.path(), 505);
  const std::string long_name(20, 'n');  // 505 + 1 + 20 bytes: too long
  WriteFile(dir + "/x", "");
  MakeDir(dir + "/sd");
  WriteFile(dir + "/" + long_name, "");
  MakeDir(dir + "/" + long_name + "d");
  const Paths long_ones = {long_name, long_name + "d/"};

  std::vector<std::string> names;
  // An entry that is passed over does not make the listing fail, so the caller gets 1 and an
  // incomplete list.
  EXPECT_EQ(DirList(dir.c_str(), nullptr, &names), 1);
  EXPECT_EQ(names, std::vector<std::string>{"sd"});
  EXPECT_EQ(GetFirstFileDir(dir.c_str(), "nn"), "");
  EXPECT_EQ(GetFirstFileDir(dir.c_str(), "x"), dir + "/x");
  EXPECT_FALSE(IsDirEmpty(dir.c_str()));

  RemoveFiles(dir.c_str(), "nn");
  EXPECT_EQ(Snapshot(dir).count(long_name), 1u);

  // Everything that fits goes; the rest makes the result false.
  EXPECT_FALSE(RemoveDir(dir.c_str(), false, nullptr, nullptr));
  EXPECT_EQ(Snapshot(dir), long_ones);
}

// ------------------------------------------------------------ names

TEST(DirsTest, CompareWorkDir) {
  // Slashes, backslashes and surrounding white space do not count in the comparison: "/home/x/"
  // and " home\x " both come down to "homex", and "a//b" equals "ab". Case does count. A name of
  // which nothing remains equals no other, not even itself, so "/" and "/" are not the same.
  const struct {
    const char* first;
    const char* second;
    bool same;
  } cases[] = {
      {"/home/x/", " home\\x ", true},
      {"/home/x", "/home/x", true},
      {"\ta//b\n", "ab", true},
      {"/", "x", false},
      {"x", "\\", false},
      {"", "", false},
      {"/", "/", false},
      {"a", "A", false},
      {"/home/x", "/home/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareWorkDir(c.first, c.second), c.same) << c.first << " | " << c.second;
    // Asked in both orders, because the answer must not depend on which name comes first.
    EXPECT_EQ(CompareWorkDir(c.second, c.first), c.same) << c.second << " | " << c.first;
  }
}

}  // namespace
