// Method specifications: "[location/]Class[:method]".

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "bridge/calls/method_spec.h"
#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;

// Runs in a scratch directory that holds dir/myclass.class, Main.class,
// lib/App.JAR and lib/app/ (empty).
class MethodSpecTest : public ::testing::Test {
 protected:
  // Order matters here: the old working directory is saved before anything can fail, because
  // TearDown runs even after a fatal failure in SetUp, and the files are made after chdir because
  // their paths are relative.
  void SetUp() override {
    // With a null buffer and size 0, getcwd allocates the string itself; TearDown frees it.
    previous_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    tbtest::MakeDir("dir");
    tbtest::WriteFile("dir/myclass.class", "");
    tbtest::WriteFile("Main.class", "");
    tbtest::MakeDir("lib");
    tbtest::MakeDir("lib/app");
    tbtest::WriteFile("lib/App.JAR", "");
  }
  void TearDown() override {
    // Leaves the scratch directory before dir_ is destroyed, which happens after TearDown.
    ASSERT_EQ(chdir(previous_), 0);
    free(previous_);
  }
  ScratchDir dir_;
  char* previous_ = nullptr;
};

TEST_F(MethodSpecTest, Grammar) {
  // Matching against the disk ignores case and yields the file's own spelling: dir/MyClass gives
  // "myclass", and lib/app/Main gives lib/App.JAR although a directory lib/app exists too. With a
  // location, a class that has no file still gives 1, as C:/dir/Main does; without one, "Other"
  // gives 0.
  const struct {
    const char* spec;
    int result;
    const char* location;
    const char* class_name;
    const char* method;
  } cases[] = {
      {"dir/MyClass:run", 1, "dir/", "myclass", "run"},
      {"dir\\MyClass:run", 1, "dir/", "myclass", "run"},
      {"dir/MyClass", 1, "dir/", "myclass", "main"},
      {"dir/MyClass:", 1, "dir/", "myclass", "main"},
      {"  dir/MyClass\t:\trun  ", 1, "dir/", "myclass", "run"},
      {"dir/:run", 0, "", "", ""},
      {"dir/", 0, "", "", ""},
      {"", 0, "", "", ""},
      {"Main", 1, "", "Main", "main"},
      {"main:Start", 1, "", "Main", "Start"},
      {"/Main", 1, "", "Main", "main"},
      {"Other", 0, "", "Other", "main"},
      {"lib/app/com.x.Main", 1, "lib/App.JAR", "com.x.Main", "main"},
      {"lib/app/Main", 1, "lib/App.JAR", "Main", "main"},
      {"lib/app/sub/Main", 1, "lib/app/sub/", "Main", "main"},
      {"C:/dir/Main", 1, "C:/dir/", "Main", "main"},
      {"C:\\dir\\Main:go", 1, "C:/dir/", "Main", "go"},
      {"dir/Main:run:more", 1, "dir/", "Main", "run:more"},
      {":run", 0, "", "", "run"},
  };
  for (const auto& c : cases) {
    // Starting from "x" makes an output that a successful parse leaves unset fail its comparison.
    std::string location = "x", class_name = "x", method = "x";
    EXPECT_EQ(ParseMethodName(c.spec, location, class_name, method), c.result) << c.spec;
    // In rows with result 0 the expected strings are not compared.
    if (c.result == 1) {
      EXPECT_EQ(location, c.location) << c.spec;
      EXPECT_EQ(class_name, c.class_name) << c.spec;
      EXPECT_EQ(method, c.method) << c.spec;
    }
  }
}

TEST_F(MethodSpecTest, NullIsRejectedWithOutputsUntouched) {
  std::string location = "l", class_name = "c", method = "m";
  EXPECT_EQ(ParseMethodName(nullptr, location, class_name, method), 0);
  EXPECT_EQ(location + class_name + method, "lcm");
}

}  // namespace
