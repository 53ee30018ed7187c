// The library as a host reaches it: opened with dlopen, its entry points and
// globals looked up by their exported names.

#include <dlfcn.h>
#include <jni.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class HostLibrary {
 public:
  HostLibrary() : handle_(dlopen(TB_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
  ~HostLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;
  bool ok() const { return handle_ != nullptr; }
  template <typename T>
  T Get(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

TEST(HostEndToEndTest, StartsAndStopsJavaThroughExportedNames) {
  HostLibrary library;
  ASSERT_TRUE(library.ok()) << dlerror();
  using InitFn = int (*)(const char*, const char*, const char*, const char*, const char*,
                         const char*);
  auto init = library.Get<InitFn>("TbInitJava");
  auto detach = library.Get<int (*)()>("TbDetachThread");
  auto free_java = library.Get<void (*)()>("TbFreeJava");
  auto vm = library.Get<JavaVM**>("jvm");
  auto install_dir = library.Get<std::string*>("TolbryDirHere");
  ASSERT_NE(init, nullptr);
  ASSERT_NE(detach, nullptr);
  ASSERT_NE(free_java, nullptr);
  ASSERT_NE(vm, nullptr);
  ASSERT_NE(install_dir, nullptr);

  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  ASSERT_EQ(init(TB_BUILD_DIR, "-Xms16m", "-Xmx128m", TB_JAVA_HOME, TB_JVM_LIBRARY,
                 "-Xcheck:jni -XX:+DisableAttachMechanism"),
            1);
  EXPECT_NE(*vm, nullptr);
  EXPECT_EQ(*install_dir, TB_BUILD_DIR);
  EXPECT_EQ(detach(), 1);
  free_java();
  EXPECT_EQ(*vm, nullptr);
}

}  // namespace
