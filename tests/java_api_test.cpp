// The archive's Java API inside the host: ServiceCommand and ServiceInterface
// kept beyond their call, what a service learns of itself, the optional
// service interfaces, and logging into the host's message channel.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge/services/env_list.h"
#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"

namespace {

using Command = tbtest::ServiceCall;
using tbtest::Has;
using tbtest::TestCommand;
using tbtest::TestInterface;

const std::string kServices = TB_SERVICES_DIR;

// The error texts that the service set, in order.
std::vector<std::string> Errors(const tbtest::HostScript& host) {
  std::vector<std::string> errors;
  for (const std::string& call : host.calls) {
    if (call.compare(0, 9, "SetError(") == 0) errors.push_back(call);
  }
  return errors;
}

// The one error text that the service set with the code 1.
std::string Reported(const tbtest::HostScript& host) {
  for (const std::string& call : Errors(host)) {
    const std::string tail = ",1,)";
    if (call.size() > tail.size() && call.compare(call.size() - tail.size(), tail.size(), tail) == 0) {
      return call.substr(9, call.size() - 9 - tail.size());
    }
  }
  return "<no report>";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class JavaApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tbtest::StartTestVm()); }
  void TearDown() override {
    EnvList.RemoveAll();
    EXPECT_EQ(ThreadList.Count(), 0u);
  }
};

// A command of the service "keeps" with its step and the parameter x.
struct Step : tbtest::ServiceCall {
  Step(const std::string& step, const std::string& x) : ServiceCall("keeps") {
    With("step", step).With("x", x);
  }
};

constexpr char kEnded[] =
    "IllegalStateException: this ServiceCommand belongs to a host call that has ended";

// How the host thread that sends the commands is attached between them.
enum class Attachment {
  kAnew,          // by the library for each call: a new Java thread each time
  kByTheHost,     // by the host itself, before the calls: one Java thread
  kKeptAttached,  // by the library once, in keep-attached mode: one Java thread
};

// With one Java thread for both commands, only the call's id tells the kept
// object from the later command's; with a new one, its thread does.
class KeptCommandTest : public ::testing::TestWithParam<Attachment> {
 protected:
  void TearDown() override { EnvList.RemoveAll(); }
};

TEST_P(KeptCommandTest, ThrowsInALaterCommandOfTheSameHostThread) {
  ASSERT_TRUE(tbtest::StartTestVm(GetParam() == Attachment::kKeptAttached
                                      ? "-Dtbjava.keepAttached=true"
                                      : ""));
  ASSERT_EQ(tbtest::InitService("keeps", kServices + "/plain/KeepsCommand"), 1);
  std::string reported = "<not run>";
  std::thread host_thread([&] {
    JNIEnv* env = nullptr;
    if (GetParam() == Attachment::kByTheHost &&
        jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
      return;
    }
    Step keep("keep", "first");
    Step reuse("reuse", "second");
    if (keep.Send() == 1 && reuse.Send() == 1) reported = Reported(reuse);
    if (GetParam() == Attachment::kKeptAttached) TbDetachThread();
    if (GetParam() == Attachment::kByTheHost) jvm->DetachCurrentThread();
  });
  host_thread.join();
  EXPECT_TRUE(Contains(reported, kEnded)) << reported;
  EXPECT_FALSE(Contains(reported, "value second"))
      << "the kept object read the later command's parameter";
}

INSTANTIATE_TEST_SUITE_P(Attachments, KeptCommandTest,
                         ::testing::Values(Attachment::kAnew, Attachment::kByTheHost,
                                           Attachment::kKeptAttached),
                         [](const ::testing::TestParamInfo<Attachment>& info) {
                           switch (info.param) {
                             case Attachment::kAnew:
                               return std::string("AttachedAnew");
                             case Attachment::kByTheHost:
                               return std::string("AttachedByTheHost");
                             default:
                               return std::string("KeptAttached");
                           }
                         });

TEST_F(JavaApiTest, AKeptCommandThrowsInATaskAfterItsCommandReturned) {
  ASSERT_EQ(tbtest::InitService("keeps", kServices + "/plain/KeepsCommand"), 1);
  Step task("task", "first");
  ASSERT_EQ(task.Send(), 1);
  Step report("report", "second");
  ASSERT_EQ(report.Send(), 1);
  const std::string reported = Reported(report);
  EXPECT_TRUE(Contains(reported, "IllegalStateException: this ServiceCommand belongs to a host "
                                 "call of the thread"))
      << reported;
  EXPECT_TRUE(Contains(reported, "and is used on the thread")) << reported;
}

// A host command of the service that runs another command of it on the same
// thread: while the nested one runs, the outer one's object may not be used,
// and the nested one's own object works.
TEST_F(JavaApiTest, AnOuterCommandThrowsWhileANestedCallRuns) {
  ASSERT_EQ(tbtest::InitService("keeps", kServices + "/plain/KeepsCommand"), 1);
  Step inner("inner", "inner value");
  Step outer("nested", "outer value");
  outer.run_command = [&inner](const std::string& line, std::string* output) {
    if (line != "NESTED") return false;
    *output = "";
    return inner.Send() == 1;
  };
  ASSERT_EQ(outer.Send(), 1);
  const std::string reported = Reported(inner);
  EXPECT_TRUE(Contains(reported, "IllegalStateException: this ServiceCommand belongs to a host "
                                 "call that a nested host call interrupts"))
      << reported;
  EXPECT_TRUE(Contains(reported, "; own value inner value")) << reported;
}

TEST_F(JavaApiTest, AKeptServiceInterfaceThrowsInALaterRun) {
  const std::string spec = kServices + "/plain/KeepsCommand:reuseInterface";
  // The host attaches the thread itself, so that both runs share its Java
  // thread and only the call's id tells them apart.
  std::vector<std::string> errors;
  std::thread host_thread([&] {
    JNIEnv* env = nullptr;
    if (jvm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    TestInterface first;
    TestInterface second;
    second.parameters = {{"x", "second"}};
    if (TbRunMethod(spec.c_str(), static_cast<TbServiceInterface*>(&first)) == 1 &&
        TbRunMethod(spec.c_str(), static_cast<TbServiceInterface*>(&second)) == 1) {
      errors = Errors(second);
    }
    jvm->DetachCurrentThread();
  });
  host_thread.join();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(Contains(errors[0], "IllegalStateException: this ServiceInterface belongs to a "
                                  "host call that has ended"))
      << errors[0];
}

// A service that implements Service and Renderer is served like any other,
// and learns its name, location and parameters; its loader says whose it is.
TEST_F(JavaApiTest, AServiceOfTheInterfacesKnowsItself) {
  Command init("checked", "TB_INIT_SERVICE", kServices + "/plain/Checked");
  ASSERT_EQ(init.Send(), 1);
  const std::string location = kServices + "/plain";
  EXPECT_TRUE(Has(init, "SetError(name checked,0,)"));
  EXPECT_TRUE(Has(init, "SetError(location " + location + ",0,)"));
  EXPECT_TRUE(Has(init, "SetError(loader ServiceClassLoader[service \"checked\", " + location +
                            "],0,)"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "count -1 big -1 flag false"},
      {{{"count", " 42 "}, {"big", "-9000000000"}, {"flag", "YES"}},
       "count 42 big -9000000000 flag true"},
      {{{"count", "4.2"}, {"big", "12 apples"}, {"flag", "maybe"}},
       "count -1 big -1 flag false"},
      {{{"count", "3000000000"}, {"big", "+7"}, {"flag", "1"}}, "count -1 big 7 flag true"},
  };
  for (const Case& c : cases) {
    Command command("checked");
    for (const auto& parameter : c.parameters) command.With(parameter.first, parameter.second);
    ASSERT_EQ(command.Send(), 1);
    EXPECT_TRUE(Has(command, "SetError(" + c.expected + ",0,)")) << c.expected;
  }

  tbtest::TestRenderer renderer;
  renderer.texts[0] = "Ada";
  ASSERT_EQ(TbsRender(static_cast<TbRendererInt*>(&renderer), "checked"), 1);
  EXPECT_EQ(renderer.Output(), "rendered Ada");
  EXPECT_EQ(tbtest::ExitService("checked"), 1);
}

// Each line of `messages` that begins with `prefix`.
std::vector<std::string> Starting(const std::vector<std::string>& messages,
                                  const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : messages) {
    if (message.compare(0, prefix.size(), prefix) == 0) found.push_back(message);
  }
  return found;
}

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { EnvList.RemoveAll(); }
};

TEST_F(LoggingTest, ServicesLogIntoTheMessageChannelWithTheirName) {
  ASSERT_TRUE(tbtest::StartTestVm("", TB_LOGGING_JAR));
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_EQ(tbtest::InitService("logs", kServices + "/plain/Logs"), 1);
  ASSERT_EQ(Command("logs").Send(), 1);
  ASSERT_EQ(tbtest::ExitService("logs"), 1);
  TbSetMessageHandler(nullptr);
  const std::vector<std::string> messages = tbtest::Messages();
  EXPECT_EQ(Starting(messages, "[logs] INFO logs.jul: "),
            std::vector<std::string>{"[logs] INFO logs.jul: started\n"});
  EXPECT_EQ(Starting(messages, "[logs] INFO logs.system: "),
            std::vector<std::string>{"[logs] INFO logs.system: system ready\n"});
  const std::vector<std::string> warnings = Starting(messages, "[logs] WARNING logs.jul: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(Contains(warnings[0], "failed\njava.lang.IllegalStateException: boom\n"))
      << warnings[0];
  EXPECT_TRUE(Contains(warnings[0], "\tat Logs.Command(")) << warnings[0];
}

// Without tolbry-logging.jar the VM keeps the JDK's own provider: the
// System.Logger message goes to java.util.logging's console, not to the host.
TEST_F(LoggingTest, SystemLoggersStayTheJdksWithoutTheLoggingJar) {
  ASSERT_TRUE(tbtest::StartTestVm());
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_EQ(tbtest::InitService("logs", kServices + "/plain/Logs"), 1);
  TbSetMessageHandler(nullptr);
  const std::vector<std::string> messages = tbtest::Messages();
  EXPECT_EQ(Starting(messages, "[logs] INFO logs.jul: ").size(), 1u);
  EXPECT_TRUE(Starting(messages, "[logs] INFO logs.system: ").empty());
}

}  // namespace
