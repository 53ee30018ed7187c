// Creation and destruction of the Java VM: option text, class path, every
// failure of the bootstrap, and shutdown.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/vm/jvm.h"
#include "bridge/vm/vm_trial.h"
#include "tests/jvm_env.h"
#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;
using Options = std::vector<std::string>;

// Only spaces separate tokens, so a tab stays inside its option. Quotes group and are removed, a
// closing quote ends the token, and a last quote left open runs to the end of the text. A
// backslash before a quote keeps both characters. For example, `"-Da""-Db" "" -Dc` gives three
// options, since an empty pair of quotes adds none. The settings dropped in any letter case are
// the class path, the Java home, -Xrs and the -Xms and -Xmx sizes; -Xrsx stays because -Xrs
// matches only as a whole.
TEST(ScanOptionTextTest, TokensQuotesAndDroppedSettings) {
  const struct {
    const char* text;
    Options expected;
  } cases[] = {
      {"-Xmx512m \"-Dx=a b\" -XRS -xms1m -Dy=1", {"-Dx=a b", "-Dy=1"}},
      {"\"-Dq=say \\\"hi\\\" now\" -Dz", {"-Dq=say \\\"hi\\\" now", "-Dz"}},
      {"-Da \"-Db=unterminated rest", {"-Da", "-Db=unterminated rest"}},
      {"\"-Da\"\"-Db\" \"\" -Dc", {"-Da", "-Db", "-Dc"}},
      {"   -Dlead    -Dtrail   ", {"-Dlead", "-Dtrail"}},
      {"-Dtab\tinside", {"-Dtab\tinside"}},
      {"-Djava.class.path=x -DJAVA.HOME=y -djava.Class.Path=z -Xrs -xRs -Xms1 -XMX2 -Xss1m",
       {"-Xss1m"}},
      {"-Xrsx -Xcheck:jni", {"-Xrsx", "-Xcheck:jni"}},
      {"", {}},
      {"\"", {}},
      {"\\\"", {"\\\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanOptionText(c.text), c.expected) << c.text;
  EXPECT_TRUE(ScanOptionText(nullptr).empty());
}

// The limit keeps the first hundred tokens and drops the rest: numbers 0 to 99 remain of the 150,
// so the last one kept is p99.
TEST(ScanOptionTextTest, StopsAtOneHundredOptions) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "-Dp" + std::to_string(i) + "=v ";
  const Options options = ScanOptionText(text.c_str());
  // Has to be an ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(options.size(), 100u);
  EXPECT_EQ(options.front(), "-Dp0=v");
  EXPECT_EQ(options.back(), "-Dp99=v");
}

// The library's switches take true or false (any case) and milliseconds;
// anything else is reported.
TEST(LibrarySwitchesTest, ValuesTheLibraryDoesNotUnderstandAreReported) {
  // A problem text quotes the whole setting as it was given. An unknown tbjava name in the first
  // row raises no problem, so only the values of known switches are judged. An empty value after
  // the equals sign counts as neither true nor false.
  const struct {
    Options options;
    std::string problem;  // "" when sound
  } cases[] = {
      {{"-Dtbjava.keepAttached=TRUE", "-Dtbjava.checkLeaks=False", "-Dtbjava.tryOptions=true",
        "-Dtbjava.leftoverGraceMillis=0", "-Dtbjava.somethingElse=whatever"},
       ""},
      {{"-Dtbjava.keepAttached=yes"}, "the setting \"-Dtbjava.keepAttached=yes\" is neither true nor false"},
      {{"-Dtbjava.checkLeaks=1"}, "the setting \"-Dtbjava.checkLeaks=1\" is neither true nor false"},
      {{"-Dtbjava.tryOptions="}, "the setting \"-Dtbjava.tryOptions=\" is neither true nor false"},
      {{"-Dtbjava.leftoverGraceMillis=soon"},
       "the setting \"-Dtbjava.leftoverGraceMillis=soon\" is no time limit (milliseconds, at most "
       "86400000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TbReadLibrarySwitches(c.options).problem, c.problem) << c.options.front();
  }
  // The first row is read again for its values: TRUE and False in mixed case must come out as true
  // and false, not merely pass without a report.
  const TbLibrarySwitches read = TbReadLibrarySwitches(cases[0].options);
  EXPECT_TRUE(read.keep_attached);
  EXPECT_FALSE(read.check_leaks);
  EXPECT_TRUE(read.try_options);
  // With true above and FALSE here, no fixed default for this switch could satisfy both checks.
  EXPECT_FALSE(TbReadLibrarySwitches({"-Dtbjava.tryOptions=FALSE"}).try_options);
}

// Which options the VM could end the process for while it is created, so
// that they are tried in a child first.
class OptionsToTryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TbOptionsToTryFirst also reports these two variables, so values inherited from the shell
    // would add entries to the expected lists.
    for (const char* name : {"_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"}) unsetenv(name);
  }
};

TEST_F(OptionsToTryTest, SafeOptionsNeedNoTrial) {
  // -XX:+UseG1GC stands here twice on purpose: naming the same collector again is no conflict and
  // needs no trial.
  const Options safe = {
      "-Xcheck:jni", "-XX:+DisableAttachMechanism", "-XX:-CreateCoredumpOnCrash",
      "-XX:ErrorFile=/dev/null", "-Dtbjava.library=/x.so", "-Dapp.mode=test", "-Dflag",
      "-Djava.awt.headless=true", "-Duser.home=/nowhere", "-Xlog:gc*:file=/tmp/gc.log", "-Xss512k",
      "-Xmx64m", "-Xms8m", "-XX:MaxHeapSize=1g", "-XX:+UseG1GC", "-XX:+UseG1GC", "-Xshare:auto",
      "-XX:SharedArchiveFile=/x.jsa", "-XX:G1HeapRegionSize=4m", "-XX:+AlwaysPreTouch", "-Xint",
      "-verbose:gc"};
  EXPECT_EQ(TbOptionsToTryFirst(safe), Options{});
}

TEST_F(OptionsToTryTest, EveryOtherOptionIsTriedFirst) {
  // Several of these differ from a sound option only in a detail. -Xmx100t has the form of -Xmx64m
  // but an enormous size, -XX:-UseG1GC turns off what the sound list turns on, and the last entry
  // is a known flag name with one letter too many. Matching by prefix alone would let them
  // through.
  const char* risky[] = {
      "-XX:MaxRAM=1m", "-XX:MinHeapSize=512m", "-XX:VMOptionsFile=/f", "-XX:Flags=/f",
      "-XX:MaxMetaspaceSize=1k", "-agentlib:x", "-agentpath:/x.so", "-javaagent:/a.jar",
      "-Xshare:on", "-Djava.security.manager=x", "-Djava.system.class.loader=x", "-Djdk.x=1",
      "-Dsun.x", "-Dcom.sun.management.jmxremote.port=1", "-XX:-UseG1GC", "-XX:+Bogus",
      "-XX:+UseEpsilonGC", "-Xmx100t", "-Xms100t", "-XX:InitialHeapSize=100t", "-D", "-Xbogus",
      "-XX:-DisableAttachMechanismx"};
  for (const char* option : risky) {
    // The sound option beside the risky one must be filtered out, so returning the whole list
    // whenever something is risky would fail here.
    EXPECT_EQ(TbOptionsToTryFirst({"-Xcheck:jni", option}), Options{option}) << option;
  }
  // A second collector ends the VM; the same one twice does not.
  EXPECT_EQ(TbOptionsToTryFirst({"-XX:+UseG1GC", "-XX:+UseSerialGC", "-XX:+UseSerialGC"}),
            Options{"-XX:+UseSerialGC"});
  EXPECT_EQ(TbOptionsToTryFirst({"-XX:+UseZGC", "-XX:+UseZGC"}), Options{});
}

TEST_F(OptionsToTryTest, OptionsInTheEnvironmentAreTriedFirst) {
  setenv("_JAVA_OPTIONS", "-XX:MaxRAM=1m", 1);
  // A variable that is set but empty carries no options and must not be listed.
  setenv("JAVA_TOOL_OPTIONS", "", 1);
  EXPECT_EQ(TbOptionsToTryFirst({"-Xcheck:jni"}), Options{"_JAVA_OPTIONS=-XX:MaxRAM=1m"});
  setenv("JAVA_TOOL_OPTIONS", "-Dx=1", 1);
  // Variables are listed as NAME=value, with _JAVA_OPTIONS first. The parentheses around the list
  // are needed because braces do not shield commas from the preprocessor, which would otherwise
  // split the macro's arguments.
  EXPECT_EQ(TbOptionsToTryFirst({}),
            (Options{"_JAVA_OPTIONS=-XX:MaxRAM=1m", "JAVA_TOOL_OPTIONS=-Dx=1"}));
}

// A debugger agent in the child of a trial does not wait for a debugger.
TEST(TrialOptionsTest, DebuggerAgentsDoNotSuspend) {
  // An existing suspend=y is changed where it stands. Without one, suspend=n is appended, after a
  // comma only if the agent already has options: `-agentlib:jdwp=` becomes
  // `-agentlib:jdwp=suspend=n`, with no stray comma. Other agents and plain properties keep their
  // text even if it contains suspend=y, hence the jdwpx and other rows.
  const struct {
    const char* given;
    const char* tried;
  } cases[] = {
      {"-agentlib:jdwp=transport=dt_socket,server=y,address=8000",
       "-agentlib:jdwp=transport=dt_socket,server=y,address=8000,suspend=n"},
      {"-agentlib:jdwp=transport=dt_socket,suspend=y,server=y",
       "-agentlib:jdwp=transport=dt_socket,suspend=n,server=y"},
      {"-agentlib:jdwp=suspend=y", "-agentlib:jdwp=suspend=n"},
      {"-agentlib:jdwp", "-agentlib:jdwp=suspend=n"},
      {"-agentlib:jdwp=", "-agentlib:jdwp=suspend=n"},
      {"-Xrunjdwp:transport=dt_socket", "-Xrunjdwp:transport=dt_socket,suspend=n"},
      {"-Xrunjdwp:", "-Xrunjdwp:suspend=n"},
      {"-agentlib:jdwpx=suspend=y", "-agentlib:jdwpx=suspend=y"},
      {"-agentlib:other=suspend=y", "-agentlib:other=suspend=y"},
      {"-Dsuspend=y", "-Dsuspend=y"},
  };
  for (const auto& c : cases) {
    // The leading -Xrs shows that options beside the agent pass through unchanged and keep their
    // place.
    EXPECT_EQ(TbTrialOptions({"-Xrs", c.given}), (Options{"-Xrs", c.tried})) << c.given;
  }
}

// BuildClassPathOption reads CLASSPATH from the environment, so each test starts with it unset and
// adds a value only where it wants one. The caller's value is put back afterwards.
class ClassPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = getenv("CLASSPATH");
    had_class_path_ = saved != nullptr;
    // Copied before unsetenv, since the pointer from getenv may no longer be valid once the
    // environment changes.
    if (saved) saved_class_path_ = saved;
    unsetenv("CLASSPATH");
  }
  void TearDown() override {
    if (had_class_path_) setenv("CLASSPATH", saved_class_path_.c_str(), 1);
  }
  // Tells an unset CLASSPATH from an empty one, which the saved string alone cannot do. The two
  // differ in effect: an empty value still adds a separator to the class path.
  bool had_class_path_ = false;
  std::string saved_class_path_;
};

// The files in Bin try the selection rule: extra.jar.bak is taken because .jar may stand inside
// the name, while the hidden file, the text file and the directory called lib.jar are passed over.
TEST_F(ClassPathTest, FixedEntriesThenJarsOfBinThenClasspath) {
  ScratchDir dir;
  const std::string install = dir.path() + "/";
  tbtest::MakeDir(dir / "Bin");
  tbtest::WriteFile(dir / "Bin/extra.jar.bak", "");
  tbtest::WriteFile(dir / "Bin/.hidden.jar", "");
  tbtest::WriteFile(dir / "Bin/notes.txt", "");
  tbtest::MakeDir(dir / "Bin/lib.jar");
  // The installation directory, the Java library directory and Bin hold
  // no classes: they are left out.
  const std::string fixed = "-Djava.class.path=" + install + "Bin/tolbry.jar";
  // Bin/tolbry.jar is expected although the test never creates it: that entry is added without
  // looking for the file.
  EXPECT_EQ(BuildClassPathOption(install, "/jdk/lib"), fixed + ":" + install + "Bin/extra.jar.bak");

  // Set but empty, CLASSPATH leaves a trailing colon, and Java reads the empty entry after it as
  // the current directory.
  setenv("CLASSPATH", "", 1);
  EXPECT_EQ(BuildClassPathOption(install, "/jdk/lib"),
            fixed + ":" + install + "Bin/extra.jar.bak:");
  // Backslashes become slashes; the colons are passed on as they stand.
  setenv("CLASSPATH", "C:\\lib\\a.jar:b", 1);
  EXPECT_EQ(BuildClassPathOption(install, "/jdk/lib"),
            fixed + ":" + install + "Bin/extra.jar.bak:C:/lib/a.jar:b");
}

// The three directories of the class path stay where they stand when they
// hold classes; a lookup finds its classes in the same order.
TEST_F(ClassPathTest, DirectoriesThatHoldClassesKeepTheirPlaces) {
  ScratchDir dir, jdk;
  const std::string install = dir.path() + "/";
  tbtest::MakeDir(dir / "Bin");
  tbtest::WriteFile(dir / "Bin/a.jar", "");
  tbtest::MakeDir(jdk / "lib");
  const std::string lib = jdk / "lib";
  const struct {
    const char* what;
    std::string class_dir;  // "" for none
    std::string expected;
  } cases[] = {
      {"none", "", "-Djava.class.path=" + install + "Bin/tolbry.jar:" + install + "Bin/a.jar"},
      // Bin/pkg/Name.class: a class of Bin, not of the installation
      // directory above it.
      {"Bin", dir / "Bin",
       "-Djava.class.path=" + install + "Bin/tolbry.jar:" + install + "Bin:" + install + "Bin/a.jar"},
      {"the Java library directory", lib,
       "-Djava.class.path=" + install + "Bin/tolbry.jar:" + lib + ":" + install + "Bin/a.jar"},
      {"the installation directory", dir.path(),
       "-Djava.class.path=" + install + ":" + install + "Bin/tolbry.jar:" + install + "Bin/a.jar"},
  };
  for (const auto& c : cases) {
    // Each row puts one class into one directory, so exactly one optional entry may appear, at its
    // own place among the fixed ones.
    if (!c.class_dir.empty()) tbtest::PutClassFile(c.class_dir, "pkg/Name");
    EXPECT_EQ(BuildClassPathOption(install, lib), c.expected) << c.what;
    if (!c.class_dir.empty()) {
      // The class has to go before the next row, or its directory would show up there too; a
      // failed removal therefore ends the test.
      ASSERT_EQ(system(("rm -r '" + c.class_dir + "/pkg'").c_str()), 0);
    }
  }
  // All three directories hold classes now, which fixes their order: installation directory,
  // tolbry.jar, Java library directory, Bin, then the jars of Bin. Top and Name lie directly in
  // their directories, so a class needs no package to count.
  tbtest::PutClassFile(dir.path(), "Top");
  tbtest::PutClassFile(lib, "pkg/Name");
  tbtest::PutClassFile(dir / "Bin", "Name");
  EXPECT_EQ(BuildClassPathOption(install, lib),
            "-Djava.class.path=" + install + ":" + install + "Bin/tolbry.jar:" + lib + ":" + install +
                "Bin:" + install + "Bin/a.jar");
}

TEST_F(ClassPathTest, JarsOfBinComeInNameOrder) {
  ScratchDir dir;
  const std::string install = dir.path() + "/";
  tbtest::MakeDir(dir / "Bin");
  // Written out of order, so the order of creation cannot pass by chance. Names compare by byte:
  // B.jar comes before a.jar because capitals precede small letters, and x.jar before x.jar.old
  // because a prefix comes first.
  for (const char* name : {"x.jar.old", "b.jar", "x.jar", "a.jar", "B.jar"}) {
    tbtest::WriteFile(dir / ("Bin/" + std::string(name)), "");
  }
  const std::string bin = install + "Bin/";
  EXPECT_EQ(BuildClassPathOption(install, "/jdk/lib"),
            "-Djava.class.path=" + install + "Bin/tolbry.jar:" + bin + "B.jar:" + bin + "a.jar:" +
                bin + "b.jar:" + bin + "x.jar:" + bin + "x.jar.old");
}

TEST_F(ClassPathTest, MissingBinAndEmptyInstallDirectory) {
  ScratchDir dir;
  const std::string install = dir.path() + "/";
  EXPECT_EQ(BuildClassPathOption(install, "/j/lib"),
            "-Djava.class.path=" + install + "Bin/tolbry.jar");
  // The empty installation directory is the current one: it stands first
  // when it holds classes.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Both results are taken while the scratch directory is the current one, and compared only after
  // the old directory is restored, so a failed check cannot leave the process elsewhere.
  const std::string without = BuildClassPathOption("", "Java/lib");
  tbtest::PutClassFile(dir.path(), "Here");
  const std::string with = BuildClassPathOption("", "Java/lib");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(without, "-Djava.class.path=Bin/tolbry.jar");
  EXPECT_EQ(with, "-Djava.class.path=:Bin/tolbry.jar");
}

// TbInitJava against a stand-in runtime that records the options it gets.
class FakeRuntimeTest : public ClassPathTest {
 protected:
  void SetUp() override {
    ClassPathTest::SetUp();
    // The fixture holds its own handle, so the library and its recorded options stay loaded
    // whatever TbInitJava does with the handle it opens itself. The loader gives both the same
    // instance.
    fake_ = dlopen(TB_FAKE_JVM_LIBRARY, RTLD_NOW);
    ASSERT_NE(fake_, nullptr) << dlerror();
    using OptionsFn = const Options* (*)();
    // Fetched once and read after each Init: the pointer leads to the library's own record, so it
    // shows the latest creation. It is dead after the dlclose in TearDown.
    options_ = reinterpret_cast<OptionsFn>(dlsym(fake_, "FakeJvmOptions"))();
  }
  void TearDown() override {
    dlclose(fake_);
    ClassPathTest::TearDown();
  }
  // The library comes last here so that it can have a default; TbInitJava takes it before the
  // options.
  int Init(const std::string& dir, const char* initial, const char* max, const char* home,
           const char* options, const char* library = TB_FAKE_JVM_LIBRARY) {
    return TbInitJava(dir.c_str(), initial, max, home, library, options);
  }
  void* fake_ = nullptr;
  const Options* options_ = nullptr;
};

TEST_F(FakeRuntimeTest, OptionsReachTheVmInOrder) {
  ScratchDir dir;
  const std::string install = dir.path() + "/";
  EXPECT_EQ(Init(install, "-Xms8m", "-Xmx64m", "/opt/jdk\\17",
                 "-Xmx1g \"-Dx=a b\" -XRS -xms1m -Dy=1"),
            0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  EXPECT_EQ(*options_, (Options{"vfprintf (with hook)", "exit (with hook)", "abort (with hook)",
                                BuildClassPathOption(install, "/opt/jdk/17/lib"),
                                "-Djava.home=/opt/jdk/17", "-Xrs", "-Xms8m", "-Xmx64m",
                                "-Dx=a b", "-Dy=1"}));
  using VersionFn = jint (*)();
  using IgnoreFn = jboolean (*)();
  EXPECT_EQ(reinterpret_cast<VersionFn>(dlsym(fake_, "FakeJvmVersion"))(), JNI_VERSION_1_4);
  // With JNI_FALSE the VM refuses an option it does not know instead of skipping it.
  EXPECT_EQ(reinterpret_cast<IgnoreFn>(dlsym(fake_, "FakeJvmIgnoreUnrecognized"))(), JNI_FALSE);
  EXPECT_EQ(TolbryDirHere, install);
}

TEST_F(FakeRuntimeTest, EmptyOrNullHeapOptionsAreLeftOut) {
  ScratchDir dir;
  for (const char* heap : {static_cast<const char*>(nullptr), ""}) {
    Init(dir.path(), heap, heap, nullptr, "-Dk=v");
    // Seven are three hooks, the class path, java.home, -Xrs and -Dk=v. A heap option passed on as
    // an empty string would make it nine.
    ASSERT_EQ(options_->size(), 7u);
    EXPECT_EQ((*options_)[5], "-Xrs");
    EXPECT_EQ((*options_)[6], "-Dk=v");
  }
}

// The 105 of the name leaves out the three hooks: 108 entries in all, the last at index 107.
TEST_F(FakeRuntimeTest, AtMostOneHundredAndFiveOptions) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < 150; ++i) text += "-Dp" + std::to_string(i) + " ";
  Init(dir.path(), "-Xms8m", "-Xmx16m", nullptr, text.c_str());
  // The three hooks, five of the library's own and a hundred of the text.
  ASSERT_EQ(options_->size(), 108u);
  EXPECT_EQ((*options_)[107], "-Dp99");
}

// Heap settings that the VM would answer by ending the process fail before
// the VM is asked; sound ones reach it.
TEST_F(FakeRuntimeTest, HeapSettingsAreCheckedBeforeTheVmIsCreated) {
  using CallsFn = int (*)();
  const auto calls = reinterpret_cast<CallsFn>(dlsym(fake_, "FakeJvmCalls"));
  // The rows mark the borders: 7m is refused and 8m accepted, an initial size above the maximum is
  // refused and an equal one accepted. Sizes are compared across their sources, so -Xms64m as an
  // argument clashes with MaxHeapSize=32m in the text. The number of twenty digits does not fit in
  // 64 bits, and 64mb has a letter after its unit.
  const struct {
    const char* initial;
    const char* max;
    const char* options;
    bool reaches_vm;
  } cases[] = {
      {nullptr, "-Xmx1k", nullptr, false},
      {nullptr, "-Xmx7m", nullptr, false},
      {nullptr, "-Xmxlots", nullptr, false},
      {nullptr, "-Xmx64mb", nullptr, false},
      {nullptr, "-Xmx99999999999999999999", nullptr, false},
      {"-Xms", nullptr, nullptr, false},
      {"-Xms512m", "-Xmx64m", nullptr, false},
      {"-Xms64m", nullptr, "-XX:MaxHeapSize=32m", false},
      {nullptr, nullptr, "-XX:InitialHeapSize=1k", false},
      {nullptr, "-Xmx8m", nullptr, true},
      {"-Xms64M", "-Xmx1G", nullptr, true},
      {"-Xms16777216", "-Xmx16777216", nullptr, true},
      {nullptr, "-Xmx2g", "-XX:InitialHeapSize=1g", true},
      {nullptr, "-Xss1m", nullptr, true},  // not a heap setting
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const int before = calls();
    EXPECT_EQ(Init(dir.path(), c.initial, c.max, nullptr, c.options), 0);
    EXPECT_EQ(calls() > before, c.reaches_vm)
        << (c.initial ? c.initial : "") << " " << (c.max ? c.max : "") << " "
        << (c.options ? c.options : "");
    EXPECT_EQ(hJvm, nullptr);
  }
}

TEST_F(FakeRuntimeTest, LibrarySwitchesAreCheckedBeforeTheVmIsCreated) {
  using CallsFn = int (*)();
  const auto calls = reinterpret_cast<CallsFn>(dlsym(fake_, "FakeJvmCalls"));
  ScratchDir dir;
  const int before = calls();
  EXPECT_EQ(Init(dir.path(), nullptr, nullptr, nullptr, "-Dx=1 -Dtbjava.keepAttached=yes"), 0);
  EXPECT_EQ(calls(), before);
  // The problem found by TbReadLibrarySwitches reaches the caller word for word as the last error.
  EXPECT_STREQ(TbGetLastError(),
               "the setting \"-Dtbjava.keepAttached=yes\" is neither true nor false");
  EXPECT_EQ(hJvm, nullptr);
}

TEST_F(FakeRuntimeTest, DefaultsLieUnderTheInstallationDirectory) {
  ScratchDir dir;
  const std::string install = dir.path() + "/";
  tbtest::MakeDir(dir / "Java");
  tbtest::MakeDir(dir / "Java/lib");
  tbtest::MakeDir(dir / "Java/lib/amd64");
  // The link leads to the file that the fixture already holds open. The loader recognises it as
  // the same library, so options_ also shows what is recorded through this path.
  ASSERT_EQ(symlink(TB_FAKE_JVM_LIBRARY, (dir / "Java/lib/amd64/libjava.so").c_str()), 0);
  // An empty home and library count as not given, and the directory gives the same options with or
  // without its final slash.
  for (const std::string& given : {install, dir.path()}) {
    EXPECT_EQ(Init(given, nullptr, nullptr, "", nullptr, ""), 0);
    EXPECT_EQ(*options_, (Options{"vfprintf (with hook)", "exit (with hook)",
                                  "abort (with hook)", BuildClassPathOption(install, install + "Java/lib"),
                                  "-Djava.home=" + install + "Java", "-Xrs"}))
        << given;
  }
}

TEST_F(FakeRuntimeTest, InstallationDirectoryEndsInOneSlash) {
  const struct {
    const char* given;
    const char* expected;
  } cases[] = {{"/opt/tb", "/opt/tb/"}, {"/opt/tb/", "/opt/tb/"}, {"/opt/tb\\", "/opt/tb/"},
               {"/", ""},               {"", ""}};
  for (const auto& c : cases) {
    Init(c.given, nullptr, nullptr, "/j", nullptr);
    EXPECT_EQ(TolbryDirHere, c.expected) << c.given;
  }
  // The fixed entries become relative: to a current directory that holds
  // classes, which then stands first.
  ScratchDir dir;
  tbtest::PutClassFile(dir.path(), "Here");
  tbtest::MakeDir(dir / "Bin");
  tbtest::PutClassFile(dir / "Bin", "InBin");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The directory "/" is shortened to an empty one, so the entries are looked up from the current
  // directory. Bin holds a class as well and follows the archive.
  Init("/", nullptr, nullptr, "/j", nullptr);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_EQ(options_->size(), 6u);
  EXPECT_EQ((*options_)[3], "-Djava.class.path=:Bin/tolbry.jar:Bin");
}

TEST_F(FakeRuntimeTest, FailuresBeforeTheVmIsCreated) {
  // A marker value: a null directory must fail before TolbryDirHere is touched, whereas the
  // library that cannot be loaded below fails after it was set.
  TolbryDirHere = "unchanged";
  EXPECT_EQ(TbInitJava(nullptr, nullptr, nullptr, nullptr, TB_FAKE_JVM_LIBRARY, nullptr), 0);
  EXPECT_EQ(TolbryDirHere, "unchanged");

  EXPECT_EQ(TbInitJava("/opt/x", nullptr, nullptr, nullptr, "/no/such/libjvm.so", nullptr), 0);
  EXPECT_EQ(TolbryDirHere, "/opt/x/");
  EXPECT_EQ(hJvm, nullptr);

  // A library without JNI_CreateJavaVM.
  EXPECT_EQ(TbInitJava("/opt/x", nullptr, nullptr, nullptr, "libc.so.6", nullptr), 0);
  EXPECT_EQ(hJvm, nullptr);
  EXPECT_EQ(jvm, nullptr);
}

// The real VM: each test runs in a process of its own.

TEST(JavaVmTest, StartsWithEmptyHeapOptionsAndOnlyOnce) {
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  ASSERT_EQ(TbInitJava(TB_BUILD_DIR, "", "", TB_JAVA_HOME, TB_JVM_LIBRARY, options.c_str()), 1);
  EXPECT_NE(jvm, nullptr);
  EXPECT_NE(hJvm, nullptr);
  // Holds only if TB_BUILD_DIR ends in a slash, as TolbryDirHere gets one when the given path
  // lacks it.
  EXPECT_EQ(TolbryDirHere, TB_BUILD_DIR);
  // A second call changes nothing.
  EXPECT_EQ(TbInitJava("/elsewhere", nullptr, nullptr, nullptr, "/no/lib.so", nullptr), 1);
  EXPECT_EQ(TolbryDirHere, TB_BUILD_DIR);
  // The class path that the VM got holds the archive and CLASSPATH.
  JNIEnv* env = tbtest::Env();
  const std::string class_path = tbtest::CallStatic(
      env, "java/lang/System", "getProperty", "(Ljava/lang/String;)Ljava/lang/String;",
      {"java.class.path"});
  EXPECT_NE(class_path.find(std::string(TB_BUILD_DIR) + "Bin/tolbry.jar"), std::string::npos);
  EXPECT_EQ(class_path.substr(class_path.size() - strlen(TB_TEST_CLASSES)), TB_TEST_CLASSES);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  TbFreeJava();  // harmless without a VM
}

TEST(JavaVmTest, MissingInterfaceClassDestroysTheVm) {
  ScratchDir dir;
  unsetenv("CLASSPATH");
  // The scratch directory has no Bin and CLASSPATH is unset, so the VM itself starts and the
  // failure comes only when the interface class is looked up. By then there is a VM to destroy.
  EXPECT_EQ(TbInitJava(dir.path().c_str(), nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                       "-Xcheck:jni -XX:+DisableAttachMechanism"),
            0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  const std::string reason = TbGetLastError();
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(reason.rfind("the interface class com/ardenwick/tolbry/tbsint is not on the class "
                         "path: java.lang.NoClassDefFoundError",
                         0),
            0u)
      << reason;
}

TEST(JavaVmTest, InterfaceClassWithoutEveryNativeDestroysTheVm) {
  ScratchDir dir;
  tbtest::MakeDir(dir / "Bin");
  ASSERT_EQ(symlink(TB_BROKEN_JAR, (dir / "Bin/tolbry.jar").c_str()), 0);
  // tbsint comes from the real archive, tbcmd from the broken one, which
  // stands first in the class path.
  setenv("CLASSPATH", TB_TOLBRY_JAR, 1);
  EXPECT_EQ(TbInitJava(dir.path().c_str(), nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                       "-Xcheck:jni -XX:+DisableAttachMechanism"),
            0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  const std::string reason = TbGetLastError();
  EXPECT_NE(reason.find("cannot register the natives of com/ardenwick/tolbry/tbcmd"),
            std::string::npos)
      << reason;
  EXPECT_NE(reason.find("Int_AddHttpHeader"), std::string::npos) << reason;
}

TEST(JavaVmTest, RefusedOptionFailsCreation) {
  EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                       "-XX:+NoSuchOptionAnywhere"),
            0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
}

TEST(JavaVmTest, ShutdownClearsAPendingException) {
  ASSERT_TRUE(tbtest::StartTestVm());
  JNIEnv* env = tbtest::Env();
  jclass probe = env->FindClass("tbtest/Probe");
  ASSERT_NE(probe, nullptr);
  jmethodID throw_it = env->GetStaticMethodID(probe, "throwIt", "()V");
  env->CallStaticVoidMethod(probe, throw_it);
  ASSERT_TRUE(env->ExceptionCheck());
  // The exception is left pending on purpose: shutdown has to cope with it on the calling thread
  // and also take that thread off ThreadList.
  TbFreeJava();  // the local reference goes with the thread's detach
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
  EXPECT_EQ(ThreadList.Count(), 0u);
}

// The thread that created the VM ends while attached: shutdown from another
// thread must not wait for it.
TEST(JavaVmTest, ShutdownAfterTheCreatingThreadEnded) {
  bool started = false;
  // The flag is checked after the join and on the test's own thread, because an ASSERT inside the
  // lambda would leave only the lambda.
  std::thread creator([&] { started = tbtest::StartTestVm(); });
  creator.join();
  ASSERT_TRUE(started);
  // Lives until the end of the test, so it covers the shutdown; if that hangs for 30 seconds, the
  // process ends with a message.
  tbtest::Watchdog watchdog("TbFreeJava after the creating thread ended", 30);
  TbFreeJava();
  EXPECT_EQ(jvm, nullptr);
}

// A heap option that the real VM answers by ending the process.
TEST(JavaVmTest, TooSmallHeapFailsAndTheProcessLives) {
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  // Reaching the checks below is itself part of the result, since a VM that ended the process
  // would never return here.
  EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, "-Xmx1k", TB_JAVA_HOME, TB_JVM_LIBRARY,
                       options.c_str()),
            0);
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
}

// HotSpot makes one VM per process: once a creation failed inside the VM, or
// the VM was destroyed, a later TbInitJava fails at once and says why.
class SecondCreationTest : public testing::TestWithParam<const char*> {};

TEST_P(SecondCreationTest, FailsAtOnceWithAReason) {
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string sound = tbtest::TestVmOptions();
  // An empty parameter stands for a VM that is created and destroyed; any other is option text
  // that makes the first creation fail.
  if (std::string(GetParam()).empty()) {
    ASSERT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                         sound.c_str()),
              1);
    TbFreeJava();
  } else {
    const std::string failing = sound + " " + GetParam();
    ASSERT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                         failing.c_str()),
              0);
  }
  // Copied before the next call replaces it. It may be empty after a clean shutdown, so the check
  // for it below is conditional.
  const std::string first = TbGetLastError();
  // The options are sound this time, so only the earlier attempt can be the cause of the failure.
  EXPECT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY, sound.c_str()),
            0);
  const std::string reason = TbGetLastError();
  EXPECT_EQ(reason.rfind("a Java VM cannot be created again in this process: ", 0), 0u) << reason;
  if (!first.empty()) {
    EXPECT_NE(reason.find(first), std::string::npos) << reason;
  }
  EXPECT_EQ(jvm, nullptr);
  EXPECT_EQ(hJvm, nullptr);
}

INSTANTIATE_TEST_SUITE_P(AfterFailure, SecondCreationTest,
                         // An unknown flag fails in the VM of this process only when
                         // the options are not tried in a child first.
                         testing::Values("-Xss1k",
                                         "-XX:+NoSuchOptionAnywhere -Dtbjava.tryOptions=false", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so each
                           // parameter gets a fixed word in place of its option text.
                           const std::string option = info.param;
                           if (option.empty()) return std::string("FreeJava");
                           return std::string(option == "-Xss1k" ? "TinyStack" : "UnknownFlag");
                         });

}  // namespace
