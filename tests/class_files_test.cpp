// Class files as a class path directory holds them: the name a class file
// gives its class, and which directories can give the VM a class.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"
#include "util/class_files.h"

namespace {

using tbtest::MakeDir;
using tbtest::ReadFile;
using tbtest::ScratchDir;
using tbtest::WriteFile;

// Turns a refusal into "(none)", so that refusals and names can be compared in the same way.
std::string NameOf(const std::string& bytes) {
  std::string name;
  if (!ReadClassFileName(bytes.data(), bytes.size(), &name)) return "(none)";
  return name;
}

TEST(ClassFileNameTest, NamesTheClassOfAClassFile) {
  EXPECT_EQ(NameOf(tbtest::ClassFileNamed("pkg/sub/Name")), "pkg/sub/Name");
  EXPECT_EQ(NameOf(tbtest::ClassFileNamed("Plain")), "Plain");
  // Class files of javac: one without, one with lambdas and a bootstrap
  // method.
  for (const char* name : {"Basic", "Lingers"}) {
    // Both classes are in the unnamed package, so the expected name is the file name without
    // ".class".
    EXPECT_EQ(NameOf(ReadFile(std::string(TB_SERVICES_DIR) + "/plain/" + name + ".class")), name);
  }
}

TEST(ClassFileNameTest, RefusesWhatIsNoClassFile) {
  const std::string whole = tbtest::ClassFileNamed("pkg/Name");
  // Every cut before the end of this_class.
  for (size_t size = 0; size < whole.size() - 2; ++size) {
    EXPECT_EQ(NameOf(whole.substr(0, size)), "(none)") << size;
  }
  std::string wrong_magic = whole;
  // The magic is CA FE BA BE, and this changes its last byte.
  wrong_magic[3] = '\xBF';
  std::string unknown_tag = whole;
  // Ten bytes of magic, versions and pool count come before the constants. The class file format
  // has no constant with tag 2, so the size of such an entry is unknown and the pool cannot be
  // read past it.
  unknown_tag[10 + 3 + 16] = 2;  // the class constant of java/lang/Object
  std::string this_is_text = whole;
  // Indexes are big-endian, so this is the low byte of this_class. The index stays inside the pool
  // but points to a constant of the wrong kind.
  this_is_text[this_is_text.size() - 3] = 8;  // this_class at the text of the name
  std::string past_the_pool = whole;
  past_the_pool[past_the_pool.size() - 3] = 11;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"wrong magic", wrong_magic},
      {"unknown constant", unknown_tag},
      {"this_class no class", this_is_text},
      {"this_class past the pool", past_the_pool},
      {"text", "public class Name {}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.bytes), "(none)") << c.what;
}

// A directory laid out by `make`, asked DirHoldsClasses.
struct DirCase {
  const char* what;
  // A plain function pointer, which the lambdas of the table convert to because they capture
  // nothing. A failed ASSERT in one of them leaves only that lambda.
  void (*make)(const ScratchDir& dir);
  bool holds_classes;
};

// The path and the name inside the file are given separately, so that a case can make them
// disagree.
void Put(const ScratchDir& dir, const std::string& path, const std::string& class_name) {
  WriteFile(dir / path, tbtest::ClassFileNamed(class_name));
}

const DirCase kDirCases[] = {
    {"empty", [](const ScratchDir&) {}, false},
    {"files and directories without classes",
     [](const ScratchDir& dir) {
       WriteFile(dir / "notes.txt", "x");
       MakeDir(dir / "lib");
       // A jar inside the directory does not count, as a class path directory gives the VM only
       // class files.
       WriteFile(dir / "lib/tolbry.jar", "PK");
     },
     false},
    {"a class of the unnamed package", [](const ScratchDir& dir) { Put(dir, "Plain.class", "Plain"); },
     true},
    {"a class of a package",
     [](const ScratchDir& dir) {
       MakeDir(dir / "pkg");
       MakeDir(dir / "pkg/sub");
       Put(dir, "pkg/sub/Name.class", "pkg/sub/Name");
     },
     true},
    {"classes away from their names (a build tree)",
     [](const ScratchDir& dir) {
       MakeDir(dir / "services");
       Put(dir, "services/Plain.class", "Plain");
       MakeDir(dir / "classes");
       MakeDir(dir / "classes/pkg");
       Put(dir, "classes/pkg/Name.class", "pkg/Name");
       // None of the three files is where its name puts it: pkg/Other would have to be
       // pkg/Other.class, and pkg/Name lies one directory too deep.
       Put(dir, "Other.class", "pkg/Other");
     },
     false},
    {"a class in a directory whose name has a dot",
     [](const ScratchDir& dir) {
       MakeDir(dir / "tolbry.dir");
       // Path and name agree here, yet the answer is false: a dot separates packages in Java, so
       // no package can have a directory with a dot in its name.
       Put(dir, "tolbry.dir/Name.class", "tolbry.dir/Name");
     },
     false},
    {"a file named .class that is no class file",
     [](const ScratchDir& dir) { WriteFile(dir / "Plain.class", "public class Plain {}\n"); },
     false},
    {"a link that leads back, and a class further on",
     [](const ScratchDir& dir) {
       MakeDir(dir / "a");
       ASSERT_EQ(symlink(dir.path().c_str(), (dir / "a/loop").c_str()), 0);
       MakeDir(dir / "z");
       Put(dir, "z/Name.class", "z/Name");
     },
     true},
    {"a link that leads back, and no class", [](const ScratchDir& dir) {
       // The answer false matters here: a scan that runs into its entry limit answers true, so the
       // loop must be left before that.
       ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
     },
     false},
    {"a javac class file in its place",
     [](const ScratchDir& dir) {
       WriteFile(dir / "Basic.class", ReadFile(std::string(TB_SERVICES_DIR) + "/plain/Basic.class"));
     },
     true},
};

TEST(DirHoldsClassesTest, OnlyClassesInTheirPlacesCount) {
  for (const DirCase& c : kDirCases) {
    ScratchDir dir;
    c.make(dir);
    EXPECT_EQ(DirHoldsClasses(dir.path().c_str()), c.holds_classes) << c.what;
    // Written with a trailing slash, as the class path writes it.
    EXPECT_EQ(DirHoldsClasses((dir.path() + "/").c_str()), c.holds_classes) << c.what << "/";
  }
}

TEST(DirHoldsClassesTest, LinksToClassesCount) {
  ScratchDir classes, dir;
  MakeDir(classes / "pkg");
  Put(classes, "pkg/Name.class", "pkg/Name");
  // The class is reached as pkg/Name.class through the link, so its place is judged by the path
  // below `dir`, not by where the link leads.
  ASSERT_EQ(symlink((classes / "pkg").c_str(), (dir / "pkg").c_str()), 0);
  EXPECT_TRUE(DirHoldsClasses(dir.path().c_str()));
  // A link to the class file itself.
  ScratchDir file_link;
  MakeDir(file_link / "pkg");
  ASSERT_EQ(symlink((classes / "pkg/Name.class").c_str(), (file_link / "pkg/Name.class").c_str()),
            0);
  EXPECT_TRUE(DirHoldsClasses(file_link.path().c_str()));
}

TEST(DirHoldsClassesTest, MissingDirectoriesHoldNoClasses) {
  ScratchDir dir;
  EXPECT_FALSE(DirHoldsClasses((dir / "missing").c_str()));
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(DirHoldsClasses((dir / "file").c_str()));
  EXPECT_FALSE(DirHoldsClasses(nullptr));
}

// The empty name is the current directory, as on a class path.
TEST(DirHoldsClassesTest, EmptyNameIsTheCurrentDirectory) {
  ScratchDir dir;
  Put(dir, "Plain.class", "Plain");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // The working directory belongs to the whole process. The answer is therefore stored, and the
  // old directory restored, before anything is expected of it and before `dir` is destroyed.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const bool held = DirHoldsClasses("");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(held);
}

// A directory too large to look through is kept: it may hold classes.
TEST(DirHoldsClassesTest, StopsAfterItsLimitOfEntries) {
  ScratchDir dir;
  MakeDir(dir / "many");
  // Seen from `dir` there is one entry more than the limit, the files plus `many` itself, so the
  // scan gives up and answers true. Seen from `many` there are exactly as many as the limit, so
  // the scan completes and answers false.
  for (int i = 0; i < kTbClassScanEntries; ++i) {
    WriteFile(dir / ("many/f" + std::to_string(i)), "");
  }
  EXPECT_TRUE(DirHoldsClasses(dir.path().c_str()));
  EXPECT_FALSE(DirHoldsClasses((dir / "many").c_str()));
}

}  // namespace
