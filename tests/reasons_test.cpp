// Every failure of an entry point says why: TbGetLastError names what failed
// and with what, and a success leaves it empty. Also where the library's
// messages go.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/calls/entry.h"
#include "bridge/calls/method_spec.h"
#include "bridge/services/env_list.h"
#include "foundation/pause.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;
using tbtest::ServiceCall;
using tbtest::TestInterface;
using tbtest::TestRenderer;

// Ends with a slash, so the tests append the class name directly: kPlain + "Basic" names the class
// Basic in that directory, and kPlain alone is a path that names no class.
const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";
// Has no suffix. The tests add ".jar" where they need the archive file itself, and "/arch.Nope"
// where a service path goes into the archive as if it were a directory.
const std::string kArchive = std::string(TB_SERVICES_DIR) + "/archive";
// No object with a destructor for the tests that end the process.
constexpr char kExits[] = TB_SERVICES_DIR "/plain/Exits";

// Copies the text into a string, so that comparisons go by content and a kept reason does not
// change when a later call sets another.
std::string Reason() { return TbGetLastError(); }

// Expects every one of `words` in `text`.
void ExpectMentions(const std::string& text, const std::vector<std::string>& words,
                    const std::string& context) {
  // Looks for each word on its own: their order in the text is not checked, and a missing one does
  // not stop the search for the rest, so one run shows all that is absent.
  for (const std::string& word : words) {
    EXPECT_NE(text.find(word), std::string::npos) << context << ": \"" << word << "\" missing in\n"
                                                  << text;
  }
}

// What the message handler received.
std::mutex handled_lock;
// Nothing in these tests empties this list. A test that compares its whole content or its size
// therefore needs a process in which no other test has filled it.
std::vector<std::string> handled;
// Copies the message under the lock, so the list stays whole if messages arrive from several
// threads, and the caller's buffer need not outlive the call.
void Handler(const char* text) {
  std::lock_guard<std::mutex> lock(handled_lock);
  handled.push_back(text);
}

// Each row must fail before a VM exists, because the rows run one after another in the same
// process and a VM started by one would change what the next one meets.
TEST(InitReasonTest, EveryFailureBeforeTheVmSaysWhy) {
  ScratchDir dir;
  // A real shared library under another name: it opens without trouble, so the failure must come
  // from the search for JNI_CreateJavaVM in it and not from opening the file.
  ASSERT_EQ(symlink("/lib/x86_64-linux-gnu/libc.so.6", (dir / "libjava.so").c_str()), 0);
  const std::string jvm_dir = std::string(TB_JAVA_HOME) + "/lib/server/";
  // The first four fields are arguments of TbInitJava, and `words` must all appear in the reason.
  // The sizes are compared as amounts and not as text: -Xmx1k is 1024 bytes, far below 8 MiB
  // (8388608 bytes), and -Xms1g is 1024 MiB, more than the 64 MiB of -Xmx64m.
  const struct {
    const char* install;
    const char* initial;
    const char* max;
    std::string library;
    std::vector<std::string> words;
  } cases[] = {
      {nullptr, nullptr, nullptr, TB_JVM_LIBRARY, {"installation directory", "null"}},
      {"/opt/x", nullptr, "-Xmx1k", TB_JVM_LIBRARY, {"\"-Xmx1k\"", "below the 8 MiB"}},
      {"/opt/x", nullptr, "-Xmxlots", TB_JVM_LIBRARY, {"\"-Xmxlots\"", "no size"}},
      {"/opt/x", "-Xms1g", "-Xmx64m", TB_JVM_LIBRARY, {"\"-Xms1g\"", "larger", "\"-Xmx64m\""}},
      {"/opt/x", nullptr, nullptr, "/no/such/libjvm.so",
       {"cannot open the Java runtime /no/such/libjvm.so: ", "No such file"}},
      {"/opt/x", nullptr, nullptr, "",
       {"the default Java runtime /opt/x/Java/lib/amd64/libjava.so does not exist",
        "lib/server/libjvm.so"}},
      {"/opt/x", nullptr, nullptr, dir / "libjava.so",
       {dir / "libjava.so has no JNI_CreateJavaVM", "the VM is lib/server/libjvm.so"}},
      {"/opt/x", nullptr, nullptr, TB_FAKE_JVM_LIBRARY,
       {"JNI_CreateJavaVM failed (-1: unknown error)"}},
  };
  // The Java home and the extra options stay null in all rows, so each row differs in the
  // installation directory, the heap sizes or the library alone.
  for (const auto& c : cases) {
    EXPECT_EQ(TbInitJava(c.install, c.initial, c.max, nullptr, c.library.c_str(), nullptr), 0);
    ExpectMentions(Reason(), c.words, c.library);
  }
  // None of the failed attempts left a VM behind in the library's global pointer.
  EXPECT_EQ(jvm, nullptr);
}

TEST(InitReasonTest, SuccessLeavesNoReason) {
  // A failure comes first on purpose. It leaves a reason, so the empty one after the start shows
  // that success clears it, and not just that none was ever set.
  EXPECT_EQ(TbInitJava(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(Reason(), "");
  ASSERT_TRUE(tbtest::StartTestVm());
  EXPECT_EQ(Reason(), "");
}

// A Java home without a runtime: the VM starts, but says that no service
// will load, through the message handler and in the reason of TbInitJava,
// and every later load that fails says so again.
TEST(InitReasonTest, UnusableJavaHomeIsReported) {
  // A fresh scratch directory serves as the Java home. The VM library is named separately in the
  // call below, which is why the VM itself can start without anything in the home.
  ScratchDir home;
  TbSetMessageHandler(&Handler);
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  ASSERT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, nullptr, home.path().c_str(), TB_JVM_LIBRARY,
                       options.c_str()),
            1);
  const std::string warning = "The Java home " + home.path() +
                              " holds no usable Java runtime: java.security.Security cannot be "
                              "initialised (java.lang.InternalError: Error loading java.security "
                              "file)";
  // Here a result of 1 comes with a reason: the start succeeded, but the warning must still reach
  // a caller who has no message handler. This is the one success in these tests that leaves text
  // behind.
  EXPECT_EQ(Reason(), warning);
  TbSetMessageHandler(nullptr);
  ASSERT_EQ(handled.size(), 1u);
  // The handler receives the same warning in one call, framed by five lines of asterisks before
  // and after, with no line break at the end.
  EXPECT_EQ(handled[0], "*****\n*****\n*****\n*****\n*****\n" + warning +
                            "\n*****\n*****\n*****\n*****\n*****");
  const std::string note = " (the Java home " + home.path() +
                           " is unusable: java.security.Security cannot be initialised "
                           "(java.lang.InternalError: Error loading java.security file))";
  // One class that exists and one that does not: both loads fail, and both reasons must carry the
  // note about the Java home.
  for (const std::string& path : {kPlain + "Basic", kPlain + "NoSuchClass"}) {
    EXPECT_EQ(tbtest::InitService("svc", path), 0);
    const std::string reason = Reason();
    // A stack trace may follow the message, so the note is looked for at the end of the first
    // line. If that line is no longer than the note, it is compared whole: subtracting the sizes
    // there could wrap around, as they are unsigned.
    const std::string first_line = reason.substr(0, reason.find('\n'));
    EXPECT_EQ(first_line.size() > note.size() ? first_line.substr(first_line.size() - note.size())
                                              : first_line,
              note)
        << path;
  }
  // A failure that is no load says nothing of it.
  EXPECT_EQ(tbtest::ServiceCall("svc").Send(), 0);
  EXPECT_EQ(Reason().find("is unusable"), std::string::npos) << Reason();
}

// Loads three services once for the whole suite. The tests share them and the VM, so a test must
// leave "faulty", "basic" and "renderer" loaded and usable for the ones that follow.
class ReasonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tbtest::StartTestVm());
    ASSERT_EQ(tbtest::InitService("faulty", kPlain + "Faulty"), 1);
    ASSERT_EQ(tbtest::InitService("basic", kPlain + "Basic"), 1);
    ASSERT_EQ(tbtest::InitService("renderer", kPlain + "Renderer"), 1);
  }
};

TEST_F(ReasonTest, ServiceInitFailures) {
  // Holds the unpacked arch directory of the archive. The row for arch.archived then meets a real
  // file arch/Archived.class whose name differs in case alone, and the reason must point to it.
  ScratchDir cases_dir;
  // A packaged class whose name is written in another case.
  ASSERT_EQ(system(("cd '" + cases_dir.path() + "' && '" TB_JAR "' xf '" + kArchive + ".jar' arch")
                       .c_str()),
            0);
  // Each row gives a service path and the pieces its reason must contain. The long path shows the
  // limit: 5 bytes of "/srv/", 1100 of "x" and 4 of "/Svc" make 1109, over the 1023 allowed, and
  // the reason states both numbers.
  const struct {
    std::string path;
    std::vector<std::string> words;
  } cases[] = {
      {"", {"service \"svc\"", "TB_JAVA_SERVICE_PATH is empty"}},
      {kPlain, {"service \"svc\"", "names no class"}},
      {"Nowhere", {"service \"svc\"", "no class file Nowhere.class in the current directory"}},
      {kPlain + "NoSuchClass",
       {"class NoSuchClass not found in " + kPlain, "looked for NoSuchClass.class", "jars)"}},
      {"/no/such/dir/Svc", {"class Svc not found: the directory /no/such/dir/ does not exist"}},
      {kArchive + "/arch.Nope",
       {"class arch.Nope not found in " + kArchive + ".jar", "looked for arch/Nope.class"}},
      {cases_dir / "arch.archived",
       {"class arch.archived not found", "there is " + (cases_dir / "arch/Archived.class"),
        "case-sensitive"}},
      {kPlain + "MainOnly", {"MainOnly has no method boolean Init()"}},
      // The methods that later calls would miss fail the init, with their
      // near misses.
      {kPlain + "WrongSignature",
       {"WrongSignature has no method boolean Command(); its Command() returns int"}},
      {kPlain + "MisspeltExit",
       {"MisspeltExit has no method boolean Exit(); there is boolean exit(), and names are "
        "case-sensitive"}},
      {kPlain + "NearMisses",
       {"NearMisses has no method boolean Init(); there is boolean init(), and names are "
        "case-sensitive. ",
        "NearMisses has no method boolean Command(); its Command() returns void; its Command is "
        "boolean Command(String), and a command needs boolean Command(). ",
        "NearMisses has no method boolean Exit(); there is boolean Exti(), a near spelling of "
        "Exit. ",
        "NearMisses has no method boolean Render(tbrend); its Render(tbrend) is static, and a "
        "render needs an instance method"}},
      {kPlain + "ThrowingStatic",
       {"the static initialiser of ThrowingStatic threw java.lang.ExceptionInInitializerError",
        "\tat ThrowingStatic.<clinit>(ThrowingStatic.java:",
        "Caused by: java.lang.IllegalStateException: static fails",
        "\tat ThrowingStatic.compute(ThrowingStatic.java:"}},
      {"/srv/" + std::string(1100, 'x') + "/Svc",
       {"service \"svc\": the parameter TB_JAVA_SERVICE_PATH is too long (1109 bytes; at most "
        "1023)"}},
      {kPlain + "Throwing",
       {"Throwing.Init threw java.lang.IllegalStateException: init fails",
        "\n\tat Throwing.Init(Throwing.java:"}},
      {kPlain + "NoDefaultConstructor",
       {"class NoDefaultConstructor has no constructor without arguments"}},
      {kPlain + "AbstractService", {"class AbstractService is abstract"}},
      {kPlain + "ThrowingConstructor",
       {"the constructor of ThrowingConstructor threw java.lang.IllegalStateException: no",
        "\tat ThrowingConstructor.<init>(ThrowingConstructor.java:"}},
  };
  // All rows use the name "svc". The init further down succeeds under that same name, so a failed
  // init must not keep a later one from taking it.
  for (const auto& c : cases) {
    EXPECT_EQ(tbtest::InitService("svc", c.path), 0) << c.path;
    ExpectMentions(Reason(), c.words, c.path);
  }
  // The class loads here and its own Init returns false when it sees this parameter. No exception
  // is involved, so the reason is one exact sentence without a trace.
  ServiceCall refused("svc", "TB_INIT_SERVICE", kPlain + "Basic");
  refused.With("refuseInit");
  EXPECT_EQ(refused.Send(), 0);
  EXPECT_EQ(Reason(), "Basic.Init returned false");
  EXPECT_EQ(tbtest::InitService("svc", kPlain + "Basic"), 1);
  EXPECT_EQ(Reason(), "");
  // A class that lacks methods without near misses is no mistake: a
  // renderer need not take commands, nor exit.
  EXPECT_EQ(tbtest::InitService("minimal", kPlain + "MinimalRenderer"), 1) << Reason();
}

// Runs ordinary commands and exits through the same table. The exits of "faulty" are made to fail,
// by refusing and by throwing, and a failed exit must leave the service loaded, because it is
// called again at the end.
TEST_F(ReasonTest, CommandAndExitFailures) {
  const struct {
    std::string service;
    std::string system;  // "" for an ordinary command
    std::string flag;    // a parameter the service reacts to
    std::vector<std::string> words;
  } cases[] = {
      {"nobody", "", "", {"no service named \"nobody\""}},
      {"nobody", "TB_EXIT_SERVICE", "", {"no service named \"nobody\""}},
      {"faulty", "", "refuse", {"Faulty.Command returned false"}},
      {"faulty",
       "",
       "throw",
       {"Faulty.Command threw java.lang.IllegalStateException: asked to throw",
        "\n\tat Faulty.Command(Faulty.java:",
        "\nCaused by: java.lang.IllegalArgumentException: the cause"}},
      {"renderer", "", "", {"Renderer has no method boolean Command()"}},
      {"faulty", "TB_EXIT_SERVICE", "refuse", {"Faulty.Exit returned false"}},
      {"faulty",
       "TB_EXIT_SERVICE",
       "throw",
       {"Faulty.Exit threw java.lang.UnsupportedOperationException: exit refused"}},
  };
  for (const auto& c : cases) {
    ServiceCall call(c.service, c.system);
    if (!c.flag.empty()) call.With(c.flag);
    EXPECT_EQ(call.Send(), 0) << c.service << " " << c.system << " " << c.flag;
    ExpectMentions(Reason(), c.words, c.service + " " + c.system + " " + c.flag);
  }
  // This is the reason of the last row, the exit that threw. At most 30 line breaks are accepted,
  // so a deep Java stack cannot make a reason grow without bound.
  const std::string last = Reason();
  EXPECT_LE(std::count(last.begin(), last.end(), '\n'), 30) << "the trace is cut";
  // The service still answers after both failed exits, and the success wipes the reason they left.
  EXPECT_EQ(ServiceCall("faulty").Send(), 1);
  EXPECT_EQ(Reason(), "");
}

TEST_F(ReasonTest, ReasonOfANestedCallGivesWayToTheOuterOne) {
  // A renderer callback runs a command that fails; then the render fails.
  struct CommandingRenderer : TestRenderer {
    // Filled inside the callback, because the outer call replaces the thread's reason when it
    // ends; after TbsRender returns, the inner one can no longer be fetched.
    std::string inner_reason;
    // Calls the library again on the same thread while TbsRender is still running. The base method
    // runs first, so the renderer keeps its usual behaviour.
    void BeginRender() override {
      TestRenderer::BeginRender();
      ServiceCall("nobody").Send();
      inner_reason = TbGetLastError();
    }
  } renderer;
  // The first text tells the Java renderer what to do and the third one ends up in its refusal:
  // "refuse" and "why" give "refused: why", which the library puts after "Renderer.Render refused:
  // ".
  renderer.texts[0] = "refuse";
  renderer.texts[2] = "why";
  EXPECT_EQ(TbsRender(&renderer, "renderer"), 0);
  EXPECT_EQ(renderer.inner_reason, "no service named \"nobody\"");
  EXPECT_EQ(Reason(), "Renderer.Render refused: refused: why");
}

TEST_F(ReasonTest, RenderFailures) {
  // `first` goes into texts[0] and chooses the renderer's behaviour. A refusal with a reason and
  // one without are separate rows, since the library has to word the second itself.
  const struct {
    std::string service;
    std::string first;
    std::vector<std::string> words;
  } cases[] = {
      {"nobody", "echo", {"no service named \"nobody\""}},
      {"basic", "echo", {"Basic has no method boolean Render(tbrend)", "not a renderer"}},
      {"renderer", "refuse", {"Renderer.Render refused: refused: why"}},
      {"renderer", "refuse-null", {"Renderer.Render returned false without a reason"}},
      {"renderer",
       "throw",
       {"Renderer.Render threw java.lang.", "\tat Renderer.Render(Renderer.java:"}},
  };
  for (const auto& c : cases) {
    TestRenderer renderer;
    renderer.texts[0] = c.first;
    renderer.texts[2] = "why";
    EXPECT_EQ(TbsRender(&renderer, c.service.c_str()), 0) << c.first;
    ExpectMentions(Reason(), c.words, c.service + " " + c.first);
  }
  // Null arguments are answered with 0 and a reason that names the missing one, the same as other
  // failures.
  EXPECT_EQ(TbsRender(nullptr, "renderer"), 0);
  ExpectMentions(Reason(), {"needs a renderer"}, "null renderer");
  TestRenderer renderer;
  EXPECT_EQ(TbsRender(&renderer, nullptr), 0);
  ExpectMentions(Reason(), {"needs a service name"}, "null name");
  // The renderer object from the refused call is used again: the refusal must not have left it or
  // the thread in a state that spoils a proper render.
  renderer.texts[0] = "echo";
  EXPECT_EQ(TbsRender(&renderer, "renderer"), 1);
  EXPECT_EQ(Reason(), "");
}

TEST_F(ReasonTest, DirectRunFailures) {
  // A spec may name its method after a colon: "Returns:yes" asks for int yes(), and without a
  // colon the method is main. `code` is a parameter that the Java method reads, and 3 comes back
  // as its result, which counts as a failure because it is not 0.
  const struct {
    std::string spec;
    std::string code;
    std::vector<std::string> words;
  } cases[] = {
      {kPlain, "", {"names no class"}},
      {kPlain + "NoSuchClass", "", {"class NoSuchClass not found in " + kPlain}},
      {kPlain + "Basic", "", {"Basic has no method int main() or int Main()"}},
      {kPlain + "ClassicMain",
       "",
       {"ClassicMain has no method int main()", "void main(String[])", "needs int main()"}},
      {kPlain + "Returns:yes", "", {"Returns has no method int yes()", "returns boolean"}},
      {kPlain + "Returns", "3", {"Returns.main returned 3"}},
      {kPlain + "Throwing",
       "",
       {"Throwing.main threw java.lang.IllegalStateException: main fails",
        "\tat Throwing.main(Throwing.java:"}},
  };
  for (const auto& c : cases) {
    TestInterface host;
    host.parameters = {{"code", c.code}};
    EXPECT_EQ(TbRunMethod(c.spec.c_str(), static_cast<TbServiceInterface*>(&host)), 0) << c.spec;
    ExpectMentions(Reason(), c.words, c.spec);
  }
  // One host serves the failing call and the successful one, so the last check also shows that the
  // earlier reasons are cleared.
  TestInterface host;
  EXPECT_EQ(TbRunMethod(nullptr, static_cast<TbServiceInterface*>(&host)), 0);
  ExpectMentions(Reason(), {"needs a method specification"}, "null spec");
  EXPECT_EQ(TbRunMethod((kPlain + "MainOnly").c_str(), nullptr), 0);
  ExpectMentions(Reason(), {"needs a service interface"}, "null host");
  EXPECT_EQ(TbRunMethod((kPlain + "MainOnly").c_str(), static_cast<TbServiceInterface*>(&host)), 1);
  EXPECT_EQ(Reason(), "");
}

// A host object that a call of the thread serves, handed on for another
// family through the untyped forms: the library knows what it was pushed as
// and refuses it without calling it (its slots are another class's).
TEST_F(ReasonTest, HostObjectsOfAnotherFamilyAreRefused) {
  // Result and reason of one inner call, stored together at once, since the next library call on
  // the thread replaces the reason.
  struct Nested {
    int result;
    std::string reason;
  };
  const std::string main_only = kPlain + "MainOnly";
  // From inside a command, while its command object is pushed.
  std::vector<Nested> from_command;
  ServiceCall call("basic");
  call.With("x", "hi");
  // Runs when the Java service sends a host command, so in the middle of TbsCommand on this
  // thread. That is the moment when the library knows `call` as a command object.
  call.run_command = [&](const std::string& line, std::string* output) {
    // The cast to the base comes before the type is dropped. A void* keeps just the address, so it
    // must be that of the very base that the library was given.
    void* self = static_cast<TbServiceCommand*>(&call);
    const int rendered = TbsRender(self, "renderer");
    from_command.push_back({rendered, TbGetLastError()});
    const int ran = TbRunMethod(main_only.c_str(), self);
    from_command.push_back({ran, TbGetLastError()});
    *output = line;
    // Reports success to the service, so the outer command can still return 1 and show that
    // refused inner calls do not fail it.
    return true;
  };
  ASSERT_EQ(call.Send(), 1) << Reason();
  // Stops the test if the callback did not run exactly once, before the elements are read.
  ASSERT_EQ(from_command.size(), 2u);
  EXPECT_EQ(from_command[0].result, 0);
  EXPECT_EQ(from_command[0].reason,
            "TbsRender: the renderer is the TbServiceCommand of a TbsCommand that the calling "
            "thread serves, not a TbRendererInt");
  EXPECT_EQ(from_command[1].result, 0);
  EXPECT_EQ(from_command[1].reason,
            "TbRunMethod: the service interface is the TbServiceCommand of a TbsCommand that the "
            "calling thread serves, not a TbServiceInterface");
  // Nothing of the command object was called for them: its calls are those
  // of the command (and of its host command line).
  for (const std::string& made : call.calls) {
    EXPECT_EQ(made.find("GetMachineUser"), std::string::npos) << made;
    EXPECT_EQ(made.find("SetError(,"), std::string::npos) << made;
  }

  // From inside a direct run, while its service interface is pushed: no
  // renderer, but the same object serves a nested direct run.
  struct NestingInterface : TestInterface {
    std::string main_only;
    std::vector<Nested> nested;
    // The inner direct run uses this same object and the same class, so it arrives here again. By
    // then `nested` holds the result of the render, and the check on it ends the recursion after
    // one level. For that, the render's result must be stored before TbRunMethod is called.
    void SetError(const char* text) override {
      TestInterface::SetError(text);
      if (!nested.empty()) return;
      void* self = static_cast<TbServiceInterface*>(this);
      const int rendered = TbsRender(self, "renderer");
      nested.push_back({rendered, TbGetLastError()});
      const int ran = TbRunMethod(main_only.c_str(), self);
      nested.push_back({ran, TbGetLastError()});
    }
  } host;
  host.main_only = main_only;
  ASSERT_EQ(TbRunMethod(main_only.c_str(), static_cast<TbServiceInterface*>(&host)), 1) << Reason();
  ASSERT_EQ(host.nested.size(), 2u);
  EXPECT_EQ(host.nested[0].result, 0);
  EXPECT_EQ(host.nested[0].reason,
            "TbsRender: the renderer is the TbServiceInterface of a TbRunMethod that the calling "
            "thread serves, not a TbRendererInt");
  // The object was pushed as a TbServiceInterface and is asked for as one, so the nested run goes
  // through, unlike the render before it.
  EXPECT_EQ(host.nested[1].result, 1) << host.nested[1].reason;
  EXPECT_EQ(host.nested[1].reason, "");
}

// A check loads the class as TB_INIT_SERVICE would, reports what it found of
// the contract, and fails as the init would; it never runs Init.
TEST_F(ReasonTest, CheckServiceReportsTheContractWithoutRunningInit) {
  // Builds the first line that the report has for a class that loaded; the four lines about the
  // methods follow it.
  const auto loaded = [](const std::string& cls) {
    return "class " + cls + " from " + kPlain + ": loaded; its static initialisers and its "
           "constructor ran\n";
  };
  // The rows separate what is required from what may be absent. MinimalRenderer passes without
  // Command and Exit, MainOnly fails because Init is missing, and MisspeltExit fails because
  // exit() is a near miss. A class that loads gets its full report even when the check fails.
  const struct {
    std::string path;
    int result;
    std::string report;  // whole
    std::string reason;  // whole, or its start for a Java exception
  } cases[] = {
      {kPlain + "CountsInit", 1,
       loaded("CountsInit") +
           "boolean Init(): found, an instance method\n"
           "boolean Command(): found, an instance method\n"
           "boolean Exit(): found, a static method\n"
           "boolean Render(tbrend): none; the class is no renderer\n",
       ""},
      {kPlain + "MinimalRenderer", 1,
       loaded("MinimalRenderer") +
           "boolean Init(): found, an instance method\n"
           "boolean Command(): none; every command fails\n"
           "boolean Exit(): none; TB_EXIT_SERVICE fails, and the service stays loaded\n"
           "boolean Render(tbrend): found, an instance method\n",
       ""},
      {kPlain + "MisspeltExit", 0,
       loaded("MisspeltExit") +
           "boolean Init(): found, an instance method\n"
           "boolean Command(): found, an instance method\n"
           "boolean Exit(): missing; there is boolean exit(), and names are case-sensitive\n"
           "boolean Render(tbrend): none; the class is no renderer\n",
       "MisspeltExit has no method boolean Exit(); there is boolean exit(), and names are "
       "case-sensitive"},
      {kPlain + "MainOnly", 0,
       loaded("MainOnly") +
           "boolean Init(): none; the service cannot start\n"
           "boolean Command(): none; every command fails\n"
           "boolean Exit(): none; TB_EXIT_SERVICE fails, and the service stays loaded\n"
           "boolean Render(tbrend): none; the class is no renderer\n",
       "MainOnly has no method boolean Init()"},
      // What does not load has nothing to report.
      {kPlain + "ThrowingStatic", 0, "",
       "the static initialiser of ThrowingStatic threw java.lang.ExceptionInInitializerError\n"},
      {kPlain + "NoDefaultConstructor", 0, "",
       "class NoDefaultConstructor has no constructor without arguments"},
      {kPlain, 0, "", TbWhyNotAMethodSpecification(kPlain.c_str())},
  };
  // The count is kept as text, as CallStatic returns it. It is read before the checks so that they
  // can be shown not to raise it.
  const std::string counted_before = tbtest::CallStatic(tbtest::Env(), "tbtest/Probe",
                                                        "commandCount", "()J", {});
  for (const auto& c : cases) {
    // Starts as null, so the assertion below proves that the library set it, also for the rows
    // where nothing was loaded.
    const char* report = nullptr;
    EXPECT_EQ(TbCheckService(c.path.c_str(), &report), c.result) << c.path;
    ASSERT_NE(report, nullptr) << c.path;
    EXPECT_EQ(report, c.report) << c.path;
    // Compares just the start, as a Java exception adds a trace that is not spelled out in the
    // table. An empty expectation would match any reason this way, so the next check compares
    // emptiness separately.
    EXPECT_EQ(Reason().compare(0, c.reason.size(), c.reason), 0) << c.path << ": " << Reason();
    EXPECT_EQ(Reason().empty(), c.reason.empty()) << c.path;
  }
  EXPECT_EQ(TbCheckService(nullptr, nullptr), 0);
  EXPECT_EQ(Reason(), "TbCheckService needs a service path; it was given null");
  // No Init ran; an init of the same class runs it. (Each call of the
  // library detaches the thread again: the environment is fetched anew.)
  EXPECT_EQ(tbtest::CallStatic(tbtest::Env(), "tbtest/Probe", "commandCount", "()J", {}),
            counted_before);
  // A real init of the class raises the count by exactly one, for example from 4 to 5. Without
  // this step, an unchanged count could also mean that Init never counts.
  ASSERT_EQ(tbtest::InitService("counted", kPlain + "CountsInit"), 1) << Reason();
  EXPECT_EQ(tbtest::CallStatic(tbtest::Env(), "tbtest/Probe", "commandCount", "()J", {}),
            std::to_string(std::stol(counted_before) + 1));
}

// The new thread reads its reason before it makes a call, so it must find none although this
// thread has one. Its own failure afterwards must not replace the reason here. The join comes
// before `other` is read, so there is no race on it.
TEST_F(ReasonTest, ReasonsArePerThread) {
  EXPECT_EQ(ServiceCall("nobody").Send(), 0);
  std::string other;
  std::thread([&] {
    other = TbGetLastError();
    ServiceCall("faulty").With("refuse").Send();
  }).join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(Reason(), "no service named \"nobody\"");
}

TEST_F(ReasonTest, MessagesGoToTheHandlerUntilItIsReset) {
  tbtest::TestCommand host;
  // Makes the host's GetParameter throw. The library has to catch that on the way back to Java,
  // and the line it reports for it is the message this test follows.
  host.throw_on = {"GetParameter"};
  JNIEnv* env = tbtest::Env();
  // Registers the host for this thread without an entry point, so that the probe's Java call
  // reaches it. FreeThreadTbIntPtr below takes it off again and must stay paired with it.
  ThreadList.GetThreadTbIntPtr(&host);
  const auto call = [&] {
    tbtest::CallStatic(env, "tbtest/Probe", "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"x"});
  };
  const std::string line = "*** Exception occured in java interface (GetParameter) ***\n";
  TbSetMessageHandler(&Handler);
  // Capturing spans both calls. The first has the handler and must print nothing; the second comes
  // after the reset and must print. Comparing both results whole shows that each message went to
  // one place and not to both.
  testing::internal::CaptureStdout();
  call();
  TbSetMessageHandler(nullptr);
  call();
  const std::string printed = testing::internal::GetCapturedStdout();
  ThreadList.FreeThreadTbIntPtr(false);
  EXPECT_EQ(handled, std::vector<std::string>{line});
  EXPECT_EQ(printed, line);
}

// A parameter that cannot be passed to Java fails the command that reads it,
// with a reason, instead of reaching the service as "". The VM of this
// process has a heap of 16 MiB.
TEST(TooLargeParameterTest, FailsTheCommandThatReadsIt) {
  // Stands outside the fixture because it needs a VM with a small heap. The heap size is fixed
  // when the VM starts, and a process has one VM, so this test cannot share the one of the suite.
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  ASSERT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, "-Xmx16m", TB_JAVA_HOME, TB_JVM_LIBRARY,
                       options.c_str()),
            1)
      << Reason();
  ASSERT_EQ(tbtest::InitService("basic", kPlain + "Basic"), 1) << Reason();
  const std::string kTooLarge = "Basic.Command threw java.lang.OutOfMemoryError: "
                                "GetParameter(\"x\"): the host's text of ";
  // The two rows fail at different limits. INT_MAX, 2147483647, is refused for its size as such.
  // 64 << 20 is 64 * 1048576 = 67108864 bytes, a valid length that a heap of 16 MiB cannot hold.
  const struct {
    const char* what;
    bool announced;     // the host announces INT_MAX bytes
    size_t length;      // else the value's length
    std::string words;  // after kTooLarge
  } cases[] = {
      {"announced", true, 0,
       "2147483647 bytes is too large to pass to Java (no buffer of an int's size holds it)"},
      {"larger than the heap", false, 64 << 20,
       "67108864 bytes is too large to pass to Java (the Java heap has no room for it)"},
  };
  for (const auto& c : cases) {
    ServiceCall call("basic");
    // The host merely claims the huge length for this one call, so the test needs no 2 GiB of
    // memory.
    if (c.announced) {
      call.With("x");
      call.oversized = {"GetParameter(x)"};
    } else {
      call.With("x", std::string(c.length, 'x'));
    }
    EXPECT_EQ(call.Send(), 0) << c.what;
    ExpectMentions(Reason(), {kTooLarge + c.words, "\tat Basic.Command(Basic.java:"}, c.what);
    // The service never saw the text: it sent no host command with it.
    EXPECT_TRUE(call.CommandLines().empty()) << c.what << ": " << call.CommandLines().front();
  }
  // The same service accepts a value of 1000 bytes afterwards: neither refusal nor the exhausted
  // heap has harmed it or the VM.
  ServiceCall fits("basic");
  fits.With("x", std::string(1000, 'y'));
  EXPECT_EQ(fits.Send(), 1) << Reason();
}

// The report that Java ends the process reaches the handler before it ends.
TEST(ExitReportTest, SystemExitIsReportedWithItsCode) {
  // Runs in the child process of the death test. The codes 5, 6 and 7 tell where it stopped: no
  // VM, no service, or a command that came back although Java should have ended the process. They
  // differ from the expected 3, so none of them can pass for it.
  const auto run = [] {
    // Writes to standard error, the stream that a death test matches. The prefix shows that the
    // line came through the handler and not from the default output.
    TbSetMessageHandler([](const char* text) { fprintf(stderr, "handler: %s", text); });
    if (!tbtest::StartTestVm()) _exit(5);
    if (tbtest::InitService("exits", kExits) != 1) _exit(6);
    ServiceCall("exits").With("exit", "3").Send();
    _exit(7);
  };
  // Both must hold: the process ends with the code the service was given, and the report was
  // written before that. The pattern is a regular expression, hence the escaped asterisks.
  EXPECT_EXIT(run(), testing::ExitedWithCode(3),
              "handler: \\*\\*\\* The Java VM ends the process with exit code 3 \\*\\*\\*");
}

TEST(ExitReportTest, WithoutAHandlerTheReportGoesToStandardOutput) {
  // Sets no handler, so the report takes its default way. The exit code is 4 here, which must
  // appear in the process status as well as in the text.
  const auto run = [] {
    // Standard output goes where the death test can read it.
    dup2(2, 1);
    if (!tbtest::StartTestVm()) _exit(5);
    if (tbtest::InitService("exits", kExits) != 1) _exit(6);
    ServiceCall("exits").With("exit", "4").Send();
    _exit(7);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(4),
              "\\*\\*\\* The Java VM ends the process with exit code 4 \\*\\*\\*");
}

}  // namespace
