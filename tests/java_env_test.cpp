// One loaded service: its class loader, instance and method calls, and the
// registry of services.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/services/env_list.h"
#include "bridge/threads/call_scope.h"
#include "tests/jvm_env.h"
#include "tests/test_util.h"

namespace {

using tbtest::Env;
using tbtest::Local;

// Tests a service object and the registry directly, below the host's entry points. The suite
// starts one VM, and each test then makes its own TbJavaEnv, loads a class into it and checks what
// that left behind: the loader's URLs, the instance, the cached method. RunMethod needs a loaded
// class, and successIsOne decides which int result it turns into 1. The last test uses a registry
// of its own and follows ownership through the count of live service objects.
const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";

class JavaEnvTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }

  // The loader's URLs as texts.
  static std::vector<std::string> Urls(const TbJavaEnv& service) {
    JNIEnv* env = Env();
    Local<jclass> cls(env, env->FindClass("java/net/URLClassLoader"));
    jmethodID get_urls = env->GetMethodID(cls, "getURLs", "()[Ljava/net/URL;");
    Local<jobjectArray> urls(
        env, static_cast<jobjectArray>(env->CallObjectMethod(service.classLoader, get_urls)));
    std::vector<std::string> texts;
    // Few JNI calls are allowed while an exception is pending, so it stops here. The empty list
    // then fails the callers' comparisons, which expect at least one URL.
    if (env->ExceptionCheck() || urls.get() == nullptr) return texts;
    Local<jclass> url_class(env, env->FindClass("java/net/URL"));
    jmethodID to_string = env->GetMethodID(url_class, "toString", "()Ljava/lang/String;");
    for (jsize i = 0; i < env->GetArrayLength(urls); ++i) {
      Local<jobject> url(env, env->GetObjectArrayElement(urls, i));
      Local<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(url, to_string)));
      // Leaves before the text is used; the check after the loop then reports the exception.
      if (env->ExceptionCheck()) break;
      texts.push_back(HostText(env, text));
    }
    tbtest::ExpectNoException(env);
    return texts;
  }

  // A failed load must also clear its Java exception, or it would disturb the next JNI call on
  // this thread.
  static void ExpectEmpty(const TbJavaEnv& service) {
    EXPECT_EQ(service.classLoader, nullptr);
    EXPECT_EQ(service.serviceObject, nullptr);
    EXPECT_FALSE(Env()->ExceptionCheck());
  }
};

// The methods that the contract check lists are those that JNI's lookups
// find: inherited ones and default methods too, each once, without the
// synthetic ones (a lambda's) and without java.lang.Object's.
TEST_F(JavaEnvTest, ListsTheMethodsThatJniFinds) {
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(kPlain, "InheritsContract"), 1);
  JNIEnv* env = Env();
  Local<jclass> cls(env, env->GetObjectClass(service.serviceObject));
  std::vector<TbJavaMethod> methods;
  ASSERT_TRUE(TbListMethods(env, cls, &methods));
  tbtest::ExpectNoException(env);
  std::vector<std::string> listed;
  for (const TbJavaMethod& method : methods) {
    listed.push_back(std::string(method.is_static ? "static " : "") + TbDeclaration(method));
  }
  // The expected order is that of the names by byte value, so capitals come first: Command, Init,
  // count, exit.
  EXPECT_EQ(listed, (std::vector<std::string>{"boolean Command()", "boolean Init()",
                                              "static int count(String)", "boolean exit()"}));
  // What the check makes of them: Command is found, Exit's near miss fails
  // the init.
  const TbContract contract = service.Contract();
  ASSERT_EQ(contract.entries.size(), 4u);
  EXPECT_TRUE(contract.entries[1].found);
  // JNI matches names exactly, so a lookup of Exit does not find exit. The text names the near
  // miss, so that the reader sees the cause.
  EXPECT_EQ(contract.broken,
            "InheritsContract has no method boolean Exit(); there is boolean exit(), and names "
            "are case-sensitive");
  tbtest::ExpectNoException(env);
}

TEST_F(JavaEnvTest, LoaderHasTheLocationThenTheJarsBesideIt) {
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(kPlain, "Basic"), 1);
  EXPECT_NE(service.serviceObject, nullptr);
  std::vector<std::string> urls = Urls(service);
  ASSERT_EQ(urls.size(), 3u);
  // URLClassLoader takes a URL that ends in a slash as a directory and others as archives, so the
  // final slash of kPlain matters.
  EXPECT_EQ(urls[0], "file:" + kPlain);
  // The jars come in name order.
  EXPECT_EQ(urls[1], "file:" + kPlain + "lib.jar");
  // A name with .jar in its middle is listed too, not just one that ends with it.
  EXPECT_EQ(urls[2], "file:" + kPlain + "notes.jar.old");
}

TEST_F(JavaEnvTest, ArchiveLocationListsTheJarsOfItsDirectory) {
  TbJavaEnv service;
  const std::string archive = std::string(TB_SERVICES_DIR) + "/archive.jar";
  ASSERT_EQ(service.LoadClass(archive, "arch.Archived"), 1);
  // The archive appears twice: first as the location itself, then as a jar found in its own
  // directory.
  EXPECT_EQ(Urls(service), (std::vector<std::string>{"file:" + archive, "file:" + archive}));
}

TEST_F(JavaEnvTest, LocationWithoutDirectoryHasOneUrl) {
  // Java resolves a relative location against the directory it started in.
  char* cwd = getcwd(nullptr, 0);
  // The process id keeps test processes that share a working directory from using the same file.
  const std::string bare = "bare-" + std::to_string(getpid()) + ".jar";
  const std::string copy = std::string(cwd) + "/" + bare;
  // Given a null buffer, getcwd allocates the result itself, and the caller has to free it.
  free(cwd);
  tbtest::WriteFile(copy, tbtest::ReadFile(std::string(TB_SERVICES_DIR) + "/archive.jar"));
  TbJavaEnv service;
  const int loaded = service.LoadClass(bare, "arch.Archived");
  std::vector<std::string> urls = loaded ? Urls(service) : std::vector<std::string>();
  // The URLs are read while the loader exists, and the expectations wait until after the unlink,
  // so the copy is removed even when they fail.
  service.UnLoadClass();
  unlink(copy.c_str());
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(urls, std::vector<std::string>{"file:" + copy});
}

TEST_F(JavaEnvTest, NamesWithSpacesHashesAndPercentsLoad) {
  tbtest::ScratchDir dir;
  // In a URL, # starts a fragment and % an escape, so a path pasted in unescaped would be cut
  // short or rejected.
  const std::string odd = dir / "odd dir #1 100%";
  tbtest::MakeDir(odd);
  for (const char* file : {"Basic.class", "UsesLibrary.class", "lib.jar"}) {
    tbtest::WriteFile(odd + "/" + file, tbtest::ReadFile(kPlain + file));
  }
  tbtest::WriteFile(odd + "/my lib #2.jar", tbtest::ReadFile(kPlain + "lib.jar"));
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(odd + "/", "UsesLibrary"), 1);
  // The three are the directory, lib.jar and "my lib #2.jar".
  EXPECT_EQ(Urls(service).size(), 3u);
}

TEST_F(JavaEnvTest, FailedLoadsLeaveNothing) {
  for (const char* name : {"NoSuchClass", "NoDefaultConstructor", "AbstractService",
                           "ThrowingConstructor", ""}) {
    // A new object for each name, so that what one failure leaves cannot be blamed on another.
    TbJavaEnv service;
    EXPECT_EQ(service.LoadClass(kPlain, name), 0) << name;
    ExpectEmpty(service);
  }
  TbJavaEnv service;
  EXPECT_EQ(service.LoadClass("/no/such/place/", "Basic"), 0);
  ExpectEmpty(service);
  // A loaded object whose new load fails is empty afterwards.
  ASSERT_EQ(service.LoadClass(kPlain, "Basic"), 1);
  EXPECT_EQ(service.LoadClass(kPlain, "NoSuchClass"), 0);
  ExpectEmpty(service);
  // With nothing loaded the call reports failure and does not fall back on the class loaded
  // before.
  EXPECT_EQ(service.RunMethod("Init", true), 0);
}

TEST_F(JavaEnvTest, RunMethodFindsInstanceOrStaticMethods) {
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(kPlain, "Returns"), 1);
  const struct {
    const char* name;
    bool boolean_result;
    bool success_is_one;
    int expected;
  } cases[] = {
      {"yes", true, true, 1},      {"no", true, true, 0},        {"zero", false, false, 1},
      {"one", false, false, 0},    {"minusOne", false, false, 0}, {"one", false, true, 1},
      {"zero", false, true, 0},    {"missing", true, true, 0},   {"init", false, false, 1},
      {"Init", false, false, 0},   {"yes", false, true, 0},
  };
  // One object serves the rows in turn, so a method cached by one row must not answer for the
  // next. With successIsOne false an int 0 counts as success: "zero" gives 1, "one" and "minusOne"
  // give 0; with true, "one" gives 1. The last row asks for "yes" with the other result type and
  // gets 0, because a JNI signature includes the return type.
  for (const auto& c : cases) {
    service.successIsOne = c.success_is_one;
    EXPECT_EQ(service.RunMethod(c.name, c.boolean_result), c.expected) << c.name;
    // A failed JNI method lookup raises NoSuchMethodError, which must be cleared before the next
    // row makes JNI calls.
    EXPECT_FALSE(Env()->ExceptionCheck()) << c.name;
  }
  // A method that throws fails whatever counts as success.
  TbJavaEnv throwing;
  ASSERT_EQ(throwing.LoadClass(kPlain, "Throwing"), 1);
  // The false case matters most: there 0 means success, so a thrown exception has to be told apart
  // from the returned value.
  for (bool success_is_one : {true, false}) {
    throwing.successIsOne = success_is_one;
    EXPECT_EQ(throwing.RunMethod("Init", true), 0);
    EXPECT_EQ(throwing.RunMethod("main", false), 0);
    EXPECT_FALSE(Env()->ExceptionCheck());
  }
}

TEST_F(JavaEnvTest, StaticMethodsAndTheMainAlternative) {
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(kPlain, "StaticService"), 1);
  EXPECT_EQ(service.RunMethod("Init", true), 1);
  EXPECT_TRUE(service.methodIsStatic);
  EXPECT_EQ(service.methodName, "Init");

  TbJavaEnv main_only;
  ASSERT_EQ(main_only.LoadClass(kPlain, "MainOnly"), 1);
  main_only.successIsOne = false;
  // Without a service interface the method still runs; it reports nowhere.
  EXPECT_EQ(main_only.RunMethod("main", false), 1);
  // methodName holds the name that was found, not the one asked for. The next two calls check that
  // both names still work once that method is cached.
  EXPECT_EQ(main_only.methodName, "Main");
  EXPECT_EQ(main_only.RunMethod("main", false), 1);
  EXPECT_EQ(main_only.RunMethod("Main", false), 1);
}

TEST_F(JavaEnvTest, SecondCallUsesTheCachedMethod) {
  TbJavaEnv service;
  ASSERT_EQ(service.LoadClass(kPlain, "Returns"), 1);
  service.successIsOne = false;
  ASSERT_EQ(service.RunMethod("zero", false), 1);
  const jmethodID cached = service.methodId;
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(service.RunMethod("zero", false), 1);
  // An equal id shows that the same method was used; the call for "one" below must then replace
  // the cached entry.
  EXPECT_EQ(service.methodId, cached);
  EXPECT_EQ(service.RunMethod("one", false), 0);
  EXPECT_EQ(service.methodName, "one");
  service.UnLoadClass();
  // A jmethodID is valid only while its class stays loaded, so unloading has to drop it.
  EXPECT_EQ(service.methodId, nullptr);
  EXPECT_EQ(service.findClassId == nullptr, false) << "findClassId stays";
}

TEST_F(JavaEnvTest, RegistryOwnsAndReplacesServices) {
  // Counts are compared with this starting value, so objects alive elsewhere in the process do not
  // matter.
  const int live = TbJavaEnv::Live();
  TbJavaEnvList list;
  EXPECT_EQ(list.GetJavaEnv("Svc"), nullptr);
  // Removing from an empty registry does nothing.
  list.RemoveJavaEnv("Svc");
  list.RemoveAll();
  auto* first = new TbJavaEnv;
  auto* second = new TbJavaEnv;
  auto* other = new TbJavaEnv;
  // From here the registry owns the objects; the test deletes none of them itself. Names that
  // differ in case are separate entries.
  list.AddJavaEnv("Svc", first);
  list.AddJavaEnv("svc", other);
  EXPECT_EQ(list.GetJavaEnv("Svc"), first);
  EXPECT_EQ(list.GetJavaEnv("svc"), other);
  // Treating this as a replacement would destroy the very object being added.
  list.AddJavaEnv("Svc", first);  // the same object stays
  EXPECT_EQ(list.GetJavaEnv("Svc"), first);
  EXPECT_EQ(TbJavaEnv::Live(), live + 3);
  list.AddJavaEnv("Svc", second);  // replaces and destroys the first
  EXPECT_EQ(list.GetJavaEnv("Svc"), second);
  EXPECT_EQ(TbJavaEnv::Live(), live + 2);
  // A call that found a service keeps it alive until the call ends; the
  // removal of another one meanwhile is not held up by that call.
  std::promise<void> in_call, release;
  std::thread user([&] {
    // The scope is opened before Find, since it is what keeps the found service alive until the
    // thread leaves the block.
    TbCallScope call;
    EXPECT_EQ(list.Find("Svc"), second);
    in_call.set_value();
    release.get_future().wait();
  });
  // Without this wait the removal could come before Find, which would then have nothing to hold.
  in_call.get_future().wait();
  list.RemoveJavaEnv("Svc");
  EXPECT_EQ(list.GetJavaEnv("Svc"), nullptr);
  // Two remain: "other", still registered, and "second", out of the registry but held by the
  // thread's call.
  EXPECT_EQ(TbJavaEnv::Live(), live + 2);
  list.RemoveJavaEnv("svc");
  // "other" goes at once, although the call on "second" is still open; only "second" is left.
  EXPECT_EQ(TbJavaEnv::Live(), live + 1);
  release.set_value();
  user.join();
  // The join ensures that the call scope has ended, and with it the last hold on "second".
  EXPECT_EQ(TbJavaEnv::Live(), live);
  list.AddJavaEnv("Svc", new TbJavaEnv);
  list.RemoveAll();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(TbJavaEnv::Live(), live);
}

}  // namespace
