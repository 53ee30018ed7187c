// The library as a host reaches it: opened with dlopen, its entry points and
// globals looked up by their exported names.

#include <dlfcn.h>
#include <jni.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/test_host.h"

namespace {

// Takes the library through one whole life in a single test: open, start the VM, initialise a
// service, render, run a method, provoke a failure, detach, stop. HostLibrary owns the dlopen
// handle, and the pointers that Get returns lead into that mapping, so the object has to outlive
// their use. The service calls need the VM that init started, and free_java comes last, after
// which the VM global is read once more through the same pointer.
class HostLibrary {
 public:
  // RTLD_NOW resolves function references at opening, so a missing one shows as a null handle here
  // and not as a crash in a later call.
  HostLibrary() : handle_(dlopen(TB_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
  ~HostLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;
  bool ok() const { return handle_ != nullptr; }
  template <typename T>
  T Get(const char* name) const {
    // dlsym gives the address of the symbol: for a global, T is therefore a pointer to the
    // variable's type. An unknown name gives null, hence the assertions before use.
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

  // A service initialised and rendered through, and a direct run.
  auto command = library.Get<int (*)(TbServiceCommand*)>("TbsCommand");
  // The mangled C++ name encodes the parameters: Pv is void*, PKc is const char*. Changing them
  // changes the name, and this lookup gives null.
  auto render = library.Get<int (*)(void*, const char*)>("_Z9TbsRenderPvPKc");
  auto run = library.Get<int (*)(const char*, void*)>("TbRunMethod");
  ASSERT_NE(command, nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_NE(run, nullptr);
  const std::string plain = std::string(TB_SERVICES_DIR) + "/plain/";
  tbtest::TestCommand start;
  start.parameters = {{"TB_JAVA_SERVICE_NAME", "csv"},
                      {"TB_JAVA_SERVICE_PATH", plain + "Renderer"}};
  start.command_class = "SYSTEM";
  start.command_name = "TB_INIT_SERVICE";
  ASSERT_EQ(command(&start), 1);
  tbtest::TestRenderer renderer;
  renderer.input = "1,2,3";
  renderer.texts[0] = "echo";
  renderer.texts[1] = "text/csv";
  // The entry point takes void*, so the cast to the base class must happen here, where the
  // compiler can still adjust the pointer.
  EXPECT_EQ(render(static_cast<TbRendererInt*>(&renderer), "csv"), 1);
  EXPECT_EQ(renderer.Output(), "1,2,3");
  EXPECT_EQ(renderer.content_type, "text/csv");
  tbtest::TestInterface service;
  service.parameters = {{"p", "e2e"}};
  EXPECT_EQ(run((plain + "MainOnly").c_str(), static_cast<TbServiceInterface*>(&service)), 1);
  EXPECT_EQ(service.calls.back(), "SetError(ran with e2e)");

  // Why a call failed, and the version.
  auto last_error = library.Get<const char* (*)()>("TbGetLastError");
  auto version = library.Get<const char* (*)()>("TbGetVersion");
  ASSERT_NE(last_error, nullptr);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(run((plain + "NoSuchClass").c_str(), static_cast<TbServiceInterface*>(&service)), 0);
  // rfind from position 0 can match at the start alone, so this tests the prefix and leaves the
  // location after it open.
  EXPECT_EQ(std::string(last_error()).rfind("class NoSuchClass not found in ", 0), 0u)
      << last_error();
  EXPECT_STREQ(version(), TB_VERSION);

  EXPECT_EQ(detach(), 1);
  free_java();
  EXPECT_EQ(*vm, nullptr);
}

}  // namespace
