// Rendering through a Java service: the texts and bytes that cross, and
// every way a render fails.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/calls/entry.h"
#include "bridge/services/env_list.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::TestRenderer;

// Ends in a slash so that a class name can be appended as it is: kPlain + "Renderer" is a complete
// location for InitService.
const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";

using tbtest::Attached;
using tbtest::InitService;

// TbsRender as a host finds it: by its decorated name.
int Render(TestRenderer* renderer, const char* service) {
  using RenderFn = int (*)(void*, const char*);
  // The lookup runs once, on the first call, and its result is kept. The decorated name spells out
  // the parameter types (Pv is void*, PKc is const char*), so a changed signature of TbsRender
  // makes dlsym return null here instead of failing the build.
  static auto render = reinterpret_cast<RenderFn>(dlsym(RTLD_DEFAULT, "_Z9TbsRenderPvPKc"));
  // The cast to TbRendererInt* has to come before the pointer becomes a void*, because no base
  // class adjustment can happen after that. A null renderer stays null through the cast, which the
  // null tests rely on.
  return render(static_cast<TbRendererInt*>(renderer), service);
}

// The first text selects what the "renderer" service does ("echo", "refuse", "answer" and so on);
// the other texts are data for it. Texts not given are set to empty strings.
TestRenderer Request(const std::string& input, const std::string& first,
                     const std::string& second = "", const std::string& third = "",
                     const std::string& fourth = "") {
  TestRenderer renderer;
  renderer.input = input;
  renderer.texts[0] = first;
  renderer.texts[1] = second;
  renderer.texts[2] = third;
  renderer.texts[3] = fourth;
  return renderer;
}

// The VM and both services are started once and shared by the whole suite, so what a test changes
// in a service is seen by the tests after it. "basic" is there as a service that loads but cannot
// render.
class RenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tbtest::StartTestVm());
    ASSERT_EQ(InitService("renderer", kPlain + "Renderer"), 1);
    ASSERT_EQ(InitService("basic", kPlain + "Basic"), 1);
  }
};

TEST_F(RenderTest, InputAndTextsGoInAndOutputComesBack) {
  TestRenderer renderer = Request("a,b", "echo", "text/csv", "3rd", "4th");
  ASSERT_EQ(Render(&renderer, "renderer"), 1);
  EXPECT_EQ(renderer.Output(), "a,b");
  EXPECT_EQ(renderer.content_type, "text/csv");
  EXPECT_EQ(renderer.error, "");
  // The whole sequence is compared, so an extra, missing or reordered callback fails the test. The
  // output buffer is requested only after the service has run, with the exact size: "a,b" gives 3.
  EXPECT_EQ(renderer.calls,
            (std::vector<std::string>{"SetError()", "GetFirstText", "GetSecondText",
                                      "GetThirdText", "GetFourthText", "GetInputSize",
                                      "GetInputBuffer", "GetInputSize", "BeginRender",
                                      "SetContentType(text/csv)", "AllocOutputBuffer(3)"}));
  EXPECT_FALSE(Attached()) << "every render ends detached";
}

TEST_F(RenderTest, TextsKeepTheirOrderAndEmptyInputIsAnEmptyArray) {
  TestRenderer renderer = Request("", "texts", "second", "third", "fourth");
  ASSERT_EQ(Render(&renderer, "renderer"), 1);
  // The last field is the length of the input as the service saw it: 0, not a failure on a missing
  // array.
  EXPECT_EQ(renderer.Output(), "texts|second|third|fourth|0");
  EXPECT_TRUE(renderer.Called("GetInputBuffer"));
}

TEST_F(RenderTest, TextsCrossAsStandardUtf8) {
  // F0 9F 98 80 is U+1F600, which Java holds as the surrogate pair d83d de00, and C3 A9 is U+00E9.
  // JNI's own modified UTF-8 would write the first as two three-byte sequences, so this input
  // tells the two encodings apart. The content type checks the same characters on the way back.
  TestRenderer renderer = Request("", "units", "a\xF0\x9F\x98\x80\xC3\xA9");
  ASSERT_EQ(Render(&renderer, "renderer"), 1);
  EXPECT_EQ(renderer.Output(), "61 d83d de00 e9");
  EXPECT_EQ(renderer.content_type, "t\xC3\xA9xt/\xF0\x9F\x98\x80");
}

TEST_F(RenderTest, RenderRunsWithTheServicesContextLoader) {
  TestRenderer renderer = Request("", "context");
  ASSERT_EQ(Render(&renderer, "renderer"), 1);
  EXPECT_EQ(renderer.Output(), "context=true");
}

TEST_F(RenderTest, ResultsOfRender) {
  const struct {
    const char* first;
    int result;
    const char* error;
    const char* content_type;
    // This column separates "no-output" from "empty-output": both return 1 with empty output, but
    // only the second asks the host for a buffer, of size 0.
    const char* alloc;  // the AllocOutputBuffer call, or null when none
    const char* output;
  } cases[] = {
      {"refuse", 0, "refused: why", "<unset>", nullptr, ""},
      {"refuse-null", 0, "", "<unset>", nullptr, ""},
      {"no-output", 1, "", "text/none", nullptr, ""},
      {"empty-output", 1, "", "<unset>", "AllocOutputBuffer(0)", ""},
      {"no-type", 1, "", "<unset>", "AllocOutputBuffer(1)", "x"},
      {"throw", 0, "Exception occured in Render method", "<unset>", nullptr, ""},
  };
  for (const auto& c : cases) {
    // "why" is the third text, which the service puts into its reason: "refused: why".
    TestRenderer renderer = Request("in", c.first, "", "why");
    EXPECT_EQ(Render(&renderer, "renderer"), c.result) << c.first;
    EXPECT_EQ(renderer.error, c.error) << c.first;
    EXPECT_EQ(renderer.content_type, c.content_type) << c.first;
    EXPECT_EQ(renderer.Output(), c.output) << c.first;
    bool allocated = false;
    // Matches on the start of the call, so that a request for a buffer of whatever size counts; a
    // row with a null alloc must have made none.
    for (const std::string& call : renderer.calls) allocated |= call.rfind("AllocOutput", 0) == 0;
    EXPECT_EQ(allocated, c.alloc != nullptr) << c.first;
    if (c.alloc) {
      EXPECT_TRUE(renderer.Called(c.alloc)) << c.first;
    }
    EXPECT_EQ(renderer.calls.front(), "SetError()") << c.first;
    EXPECT_FALSE(Attached());
  }
}

// The status and headers that Render sets, as TbGetRenderResponse hands
// them to the host after the render; each case follows one that set both,
// so that what a render leaves is also what it cleared.
TEST_F(RenderTest, TheAnswerThatRenderSetsReachesTheHost) {
  // Headers come back as one string, each as "Name: value" and a newline, in the order they were
  // set. X-One stands on both sides of Set-Cookie, which shows that repeated names are neither
  // merged nor sorted. A refusal keeps its answer (409), while a render that throws loses it.
  const struct {
    const char* first;
    int result;
    int status;
    const char* headers;
  } cases[] = {
      {"answer", 1, 201, "X-One: 1\nSet-Cookie: a=b; HttpOnly\nX-One: \xC3\xA9t\xC3\xA9\n"},
      {"answer-refuse", 0, 409, "X-Why: taken\n"},
      {"answer-throw", 0, 0, ""},
      {"echo", 1, 0, ""},
      {"refuse", 0, 0, ""},
  };
  for (const auto& c : cases) {
    TestRenderer before = Request("", "answer");
    ASSERT_EQ(Render(&before, "renderer"), 1);
    // The headers pointer is optional: with null, only the status is returned.
    ASSERT_EQ(TbGetRenderResponse(nullptr), 201);
    TestRenderer renderer = Request("", c.first);
    EXPECT_EQ(Render(&renderer, "renderer"), c.result) << c.first;
    // Starts as null so that the check below proves the call wrote it: without headers the host
    // gets an empty string, not null. That check must also stop the test before a std::string is
    // built from a null pointer.
    const char* headers = nullptr;
    EXPECT_EQ(TbGetRenderResponse(&headers), c.status) << c.first;
    ASSERT_NE(headers, nullptr) << c.first;
    EXPECT_EQ(std::string(headers), c.headers) << c.first;
  }
  // The table does not look at the error text; this shows that a refusal delivers its reason as
  // well as its status and headers.
  TestRenderer refused = Request("", "answer-refuse");
  EXPECT_EQ(Render(&refused, "renderer"), 0);
  EXPECT_EQ(refused.error, "taken already");
}

// A render that fails before its Render runs reports no answer, not the
// last render's.
TEST_F(RenderTest, ARenderThatNeverRanLeavesNoAnswer) {
  const struct {
    const char* what;
    const char* service;
    bool null_renderer;
  } cases[] = {
      {"an unknown service", "nobody", false},
      {"a service that is no renderer", "basic", false},
      {"no service name", nullptr, false},
      {"no renderer", "renderer", true},
  };
  for (const auto& c : cases) {
    TestRenderer before = Request("", "answer");
    ASSERT_EQ(Render(&before, "renderer"), 1);
    ASSERT_EQ(TbGetRenderResponse(nullptr), 201);
    TestRenderer renderer = Request("", "answer");
    // The null renderer goes with a valid service name, so that the renderer alone is the cause of
    // that failure.
    EXPECT_EQ(Render(c.null_renderer ? nullptr : &renderer, c.service), 0) << c.what;
    const char* headers = nullptr;
    EXPECT_EQ(TbGetRenderResponse(&headers), 0) << c.what;
    EXPECT_STREQ(headers, "") << c.what;
  }
}

// Only the render's own request object answers: one that the service made,
// one kept from an earlier render, and calls from another thread keep what
// they set to themselves.
TEST_F(RenderTest, OnlyTheRendersOwnRequestSetsTheAnswer) {
  // Has to run before "strays", which uses the request object that the service kept from this
  // render.
  TestRenderer keep = Request("", "keep");
  ASSERT_EQ(Render(&keep, "renderer"), 1);
  TestRenderer strays = Request("", "strays");
  ASSERT_EQ(Render(&strays, "renderer"), 1) << strays.error;
  // The stray objects do hold the values set on them, so the empty answer below means that these
  // were kept apart, not that the setters did nothing.
  EXPECT_EQ(strays.Output(), "418 [X-Own: 1] 503 [X-Other-Thread: 1]");
  const char* headers = nullptr;
  EXPECT_EQ(TbGetRenderResponse(&headers), 0);
  EXPECT_STREQ(headers, "");
}

TEST_F(RenderTest, ServicesThatCannotRender) {
  TestRenderer unknown = Request("", "echo");
  EXPECT_EQ(Render(&unknown, "nobody"), 0);
  // A single call: an unknown name fails before DoRender, whose first act is the clearing
  // SetError().
  EXPECT_EQ(unknown.calls, std::vector<std::string>{"SetError(Java service not initialized)"});

  // Twice, so that the second render also meets whatever the first failure left in the service;
  // renderId must still be null afterwards.
  for (int i = 0; i < 2; ++i) {
    TestRenderer plain = Request("", "echo");
    EXPECT_EQ(Render(&plain, "basic"), 0);
    EXPECT_EQ(plain.error, "This is not a renderer service");
  }
  EXPECT_EQ(EnvList.GetJavaEnv("basic")->renderId, nullptr);

  TestRenderer first = Request("", "echo");
  ASSERT_EQ(Render(&first, "renderer"), 1);
  TbJavaEnv* service = EnvList.GetJavaEnv("renderer");
  const jmethodID render = service->renderId;
  ASSERT_NE(render, nullptr);
  TestRenderer second = Request("", "echo");
  ASSERT_EQ(Render(&second, "renderer"), 1);
  // The method ID found by the first render is kept in the service and is the same after the next.
  EXPECT_EQ(service->renderId, render);

  // An object whose loader never gave it findClass.
  const jmethodID find_class = service->findClassId;
  // The service is shared with the other tests, so the ID is put back below. The checks in between
  // are EXPECT, not ASSERT, because an early return would skip that.
  service->findClassId = nullptr;
  TestRenderer unloaded = Request("", "echo");
  EXPECT_EQ(Render(&unloaded, "renderer"), 0);
  EXPECT_EQ(unloaded.error, "No find class method defined for the loader");
  service->findClassId = find_class;

  TestRenderer no_buffer = Request("abc", "echo");
  no_buffer.refuse_output_buffer = true;
  EXPECT_EQ(Render(&no_buffer, "renderer"), 0);
  EXPECT_EQ(no_buffer.error, "Cannot get a render output buffer");
}

TEST_F(RenderTest, NullRendererOrNameFails) {
  TestRenderer renderer = Request("", "echo");
  EXPECT_EQ(Render(nullptr, "renderer"), 0);
  EXPECT_EQ(Render(&renderer, nullptr), 0);
  // A null service name fails without a single callback, unlike an unknown name, which is reported
  // through SetError.
  EXPECT_TRUE(renderer.calls.empty());
}

// Needs a process in which no VM is up, hence the check of jvm first. DoRender is called on a bare
// TbJavaEnv to reach its own error, since through TbsRender the missing service is reported before
// it.
TEST(RenderWithoutVmTest, NoEnvironment) {
  ASSERT_EQ(jvm, nullptr);
  TbJavaEnv service;
  TestRenderer renderer = Request("", "echo");
  EXPECT_FALSE(service.DoRender(&renderer));
  EXPECT_EQ(renderer.calls,
            (std::vector<std::string>{"SetError()", "SetError(Cannot get a valid java environment)"}));
  TestRenderer unknown = Request("", "echo");
  EXPECT_EQ(Render(&unknown, "renderer"), 0);
  EXPECT_EQ(unknown.error, "Java service not initialized");
}

// A VM whose tbrend class is of the given kind (see tests/java_rend).
void StartWithRenderClass(const std::string& kind, tbtest::ScratchDir& dir) {
  // The jar under test is linked in as Bin/tolbry.jar below the directory that TbInitJava
  // receives, so its tbrend class is the one the VM gets. The caller owns the directory and has to
  // keep it for as long as the VM may read from it.
  tbtest::MakeDir(dir / "Bin");
  const std::string jar = std::string(TB_TEST_BINARY_DIR) + "/rend-" + kind + ".jar";
  ASSERT_EQ(symlink(jar.c_str(), (dir / "Bin/tolbry.jar").c_str()), 0);
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  ASSERT_EQ(TbInitJava(dir.path().c_str(), nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                       options.c_str()),
            1);
}

struct VariantCase {
  // Names the jar (rend-<kind>.jar) and also the test case, so it may hold only characters that
  // GoogleTest accepts in a name: letters, digits and underscores.
  const char* kind;
  const char* service;
  int result;
  const char* error;
  const char* content_type;
  const char* output;
};

// Each case starts a VM of its own, because the variant of tbrend is chosen by the jar in place at
// startup.
class RenderVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(RenderVariantTest, FailsAsTheClassAllows) {
  const VariantCase& c = GetParam();
  tbtest::ScratchDir dir;
  StartWithRenderClass(c.kind, dir);
  ASSERT_EQ(InitService("r", kPlain + c.service), 1);
  TestRenderer renderer = Request("in", "x");
  EXPECT_EQ(Render(&renderer, "r"), c.result);
  EXPECT_EQ(renderer.error, c.error);
  EXPECT_EQ(renderer.content_type, c.content_type);
  EXPECT_EQ(renderer.Output(), c.output);
  EXPECT_FALSE(Attached());
  // The next render starts clean: nothing was left behind.
  TestRenderer again = Request("in", "x");
  EXPECT_EQ(Render(&again, "r"), c.result);
}

// The first three kinds fail before the service's render runs: at finding the class, its
// constructor, then creating the object. The others fail or fall short when results are read back.
// "nooutput" has already passed on its content type when it fails, while "notype" still succeeds,
// with the type left unset.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RenderVariantTest,
    ::testing::Values(
        VariantCase{"none", "MinimalRenderer", 0, "Cannot find the tbrend class", "<unset>", ""},
        VariantCase{"noctor", "MinimalRenderer", 0, "Cannot get tbrend class constructor",
                    "<unset>", ""},
        VariantCase{"throwing", "MinimalRenderer", 0, "Cannot create tbrend class instance",
                    "<unset>", ""},
        VariantCase{"noreason", "MinimalRefuser", 0, "", "<unset>", ""},
        VariantCase{"nooutput", "MinimalRenderer", 0, "Cannot get java render output buffer",
                    "text/set", ""},
        VariantCase{"notype", "MinimalRenderer", 1, "", "<unset>", "OK"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.kind); });

}  // namespace
