// A host that unloads the library while threads that used it live on. The
// end of such a thread runs the library's clean-up of its state, so the
// library must still be mapped then: it stays loaded once a thread has used
// it, also after dlclose. The copy under test has no unique symbols
// (tests/CMakeLists.txt), which would keep it mapped by themselves.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(UnloadEndToEndTest, ThreadsThatUsedTheLibraryEndAfterDlclose) {
  void* handle = dlopen(TB_NOUNIQUE_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // TbsCommand takes a TbServiceCommand*, TbsRender a TbRendererInt*: both
  // get null here.
  auto command = reinterpret_cast<int (*)(void*)>(dlsym(handle, "TbsCommand"));
  auto render = reinterpret_cast<int (*)(void*, const char*)>(dlsym(handle, "_Z9TbsRenderPvPKc"));
  auto detach = reinterpret_cast<int (*)()>(dlsym(handle, "TbDetachThread"));
  auto last_error = reinterpret_cast<const char* (*)()>(dlsym(handle, "TbGetLastError"));
  ASSERT_NE(command, nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_NE(detach, nullptr);
  ASSERT_NE(last_error, nullptr);

  // Calls that need no VM. Each fails and keeps its reason in the thread's
  // state, which it made: a reason shows that the thread has one.
  constexpr int kUsers = 4;
  std::vector<std::string> reasons(kUsers);
  std::vector<std::promise<void>> used(kUsers);
  std::promise<void> closed;
  std::shared_future<void> library_closed = closed.get_future().share();
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      if (i % 2 == 0) {
        command(nullptr);
      } else {
        render(nullptr, "csv");
      }
      reasons[i] = last_error();
      detach();
      used[i].set_value();
      library_closed.wait();
    });
  }
  for (auto& one : used) one.get_future().wait();
  for (const std::string& reason : reasons) EXPECT_NE(reason, "");

  EXPECT_EQ(dlclose(handle), 0) << dlerror();
  void* still_loaded = dlopen(TB_NOUNIQUE_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still_loaded, nullptr) << "dlclose unmapped the library";
  if (still_loaded != nullptr) dlclose(still_loaded);

  // The users end, which runs the library's clean-up; then threads that
  // never used it start and end.
  closed.set_value();
  for (std::thread& user : users) user.join();
  for (int i = 0; i < 3; ++i) std::thread([] {}).join();
}

}  // namespace
