// The native methods of tbcmd and tbsint, driven through the checking VM.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/threads/thread_list.h"
#include "tests/jvm_env.h"
#include "tests/test_host.h"

namespace {

using tbtest::CallStatic;
using tbtest::Env;
using tbtest::TestCommand;
using tbtest::TestInterface;

// The tests tell the two classes apart by comparing pointers with kCmd, not text, so a case table
// must use these constants; a literal with the same characters could take the wrong host object.
constexpr char kCmd[] = "com/ardenwick/tolbry/tbcmd";
constexpr char kSint[] = "com/ardenwick/tolbry/tbsint";
constexpr char kProbe[] = "tbtest/Probe";
// Start of the command line by which a swallowed exception is reported to the host. The message
// follows and a closing "|" ends it.
constexpr char kReportPrefix[] = "TB_CMD=|COMMAND:REPORT_EXCEPTION| MESSAGE=|";

// Pushes a host object on the calling thread's context for the scope.
class Pushed {
 public:
  // The host travels as a void pointer, which forgets its type. Callers therefore cast to the
  // TbServiceCommand or TbServiceInterface part first, since the address of a base part may differ
  // from that of the whole object.
  explicit Pushed(void* host) : context_(ThreadList.GetThreadTbIntPtr(host)) {}
  // Takes back the one push of the constructor, and nothing when that gave no context. It works on
  // the calling thread's context, so a Pushed must end on the thread that made it, and nested ones
  // in reverse order.
  ~Pushed() {
    if (context_ != nullptr) ThreadList.FreeThreadTbIntPtr(false);
  }
  // A copy would take the same push back twice.
  Pushed(const Pushed&) = delete;
  Pushed& operator=(const Pushed&) = delete;
  // The handle Java gets is the address of the context as a number. It is written in decimal here
  // because CallStatic takes its arguments as text.
  std::string handle() const { return std::to_string(reinterpret_cast<intptr_t>(context_)); }
  TbJavaInt* context() const { return context_; }

 private:
  TbJavaInt* context_;
};

class NativesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all tests on this fixture share one VM, and
  // whatever a test leaves in static fields of the Java probes is still there for the next.
  static void SetUpTestSuite() { ASSERT_TRUE(tbtest::StartTestVm()); }
};

// One native method and a call of it. Arguments and results are all text, so "false" and "0" stand
// for a boolean and an int, and "" for an empty string as well as for a void method.
struct NativeCase {
  const char* cls;
  const char* name;
  const char* signature;
  std::vector<std::string> args;  // after the handle
  std::string fallback;           // result without a host object
};

// Serves the tests that must hold for each listed native. Methods of the same name can differ
// between the classes: Int_Command and Int_ParameterExist give a boolean in tbcmd and an int in
// tbsint, so their fallbacks are "false" and "0". Int_GetSource falls back to "UNKNOWN", not to
// "". A new row that returns a String also changes the count checked in
// HostTextTooLargeForJavaFailsTheJavaCaller.
const std::vector<NativeCase>& AllNatives() {
  static const std::vector<NativeCase> cases = {
      {kCmd, "Int_SetError", "(JLjava/lang/String;ILjava/lang/String;)V", {"t", "1", "d"}, ""},
      {kCmd, "Int_Command", "(JLjava/lang/String;)Z", {"line"}, "false"},
      {kCmd, "Int_GetResult", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetClass", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetCommand", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetMachineName", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetMachineUser", "(J)Ljava/lang/String;", {}, ""},
      {kCmd, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"e"}, ""},
      {kCmd, "Int_GetNumParameters", "(J)I", {}, "0"},
      {kCmd, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"0"}, ""},
      {kCmd, "Int_GetSource", "(J)Ljava/lang/String;", {}, "UNKNOWN"},
      {kCmd, "Int_IsCommand", "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z",
       {"C", "X", "SERVER"}, "false"},
      {kCmd, "Int_ParameterExist", "(JLjava/lang/String;)Z", {"p"}, "false"},
      {kCmd, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"p"}, ""},
      {kCmd, "Int_AddHttpHeader", "(JLjava/lang/String;Ljava/lang/String;)V", {"h", "v"}, ""},
      {kSint, "Int_SetError", "(JLjava/lang/String;)V", {"t"}, ""},
      {kSint, "Int_SetErrorEx", "(JLjava/lang/String;Ljava/lang/String;ILjava/lang/String;)V",
       {"a", "b", "2", "c"}, ""},
      {kSint, "Int_Command", "(JLjava/lang/String;)I", {"line"}, "0"},
      {kSint, "Int_GetResult", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetService", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetClass", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetCommand", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, ""},
      {kSint, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"e"}, ""},
      {kSint, "Int_GetNumParameters", "(J)I", {}, "0"},
      {kSint, "Int_GetSource", "(J)Ljava/lang/String;", {}, "UNKNOWN"},
      {kSint, "Int_ParameterExist", "(JLjava/lang/String;)I", {"p"}, "0"},
      {kSint, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"p"}, ""},
      {kSint, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"0"}, ""},
  };
  return cases;
}

// The argument list is taken by value, so putting the handle in front leaves the shared table as
// it is. Each signature in the table starts with J, the handle's place.
std::vector<std::string> WithHandle(const std::string& handle, std::vector<std::string> args) {
  args.insert(args.begin(), handle);
  return args;
}

// A proper context is pushed in each round, so a default can come only from the refusal of the
// handle, not from the lack of a context.
TEST_F(NativesTest, HandleZeroOrForeignGivesDefaultAndCallsNothing) {
  TestCommand command;
  TestInterface service;
  // Its address is readable memory that holds no context; a native that just followed the handle
  // would take these bytes for one. The handle -1 stands for an address that is not even readable.
  int not_a_context = 0;
  const std::string foreign = std::to_string(reinterpret_cast<intptr_t>(&not_a_context));
  for (const NativeCase& c : AllNatives()) {
    const bool is_cmd = c.cls == kCmd;
    Pushed pushed(is_cmd ? static_cast<void*>(static_cast<TbServiceCommand*>(&command))
                         : static_cast<void*>(static_cast<TbServiceInterface*>(&service)));
    ASSERT_NE(pushed.context(), nullptr);
    JNIEnv* env = Env();
    for (const std::string& handle : {std::string("0"), foreign, std::string("-1")}) {
      EXPECT_EQ(CallStatic(env, c.cls, c.name, c.signature, WithHandle(handle, c.args)), c.fallback)
          << c.cls << "." << c.name << " with handle " << handle;
    }
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(command.calls.empty()) << command.calls.front();
  EXPECT_TRUE(service.calls.empty()) << service.calls.front();
}

// The handle itself is valid here and only the host is lacking. The command object can therefore
// serve for the tbsint rows too: no native gets as far as calling through it.
TEST_F(NativesTest, HandleOfContextWithoutHostObjectGivesDefault) {
  TestCommand command;
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  pushed.context()->current = nullptr;  // a context between host objects
  JNIEnv* env = Env();
  for (const NativeCase& c : AllNatives()) {
    EXPECT_EQ(CallStatic(env, c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args)),
              c.fallback)
        << c.cls << "." << c.name;
  }
  // Puts back the host on top of the stack, so that the context is in its usual state again when
  // Pushed takes its push back.
  pushed.context()->current = pushed.context()->stack.back().host;
  EXPECT_TRUE(command.calls.empty());
}

// Asking for the handle must have no side effect. Without a push it gives 0 and the number of
// contexts stays the same; with one it gives the existing context, whose depth remains 1.
TEST_F(NativesTest, CommandHandleIsTheThreadsContextOrZero) {
  JNIEnv* env = Env();
  const size_t before = ThreadList.Count();
  EXPECT_EQ(CallStatic(env, kProbe, "handle", "()J", {}), "0");
  EXPECT_EQ(CallStatic(env, kSint, "Int_GetCommandHandle", "()J", {}), "0");
  EXPECT_EQ(ThreadList.Count(), before);
  TestCommand command;
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  env = Env();
  EXPECT_EQ(CallStatic(env, kProbe, "handle", "()J", {}), pushed.handle());
  EXPECT_EQ(CallStatic(env, kSint, "Int_GetCommandHandle", "()J", {}), pushed.handle());
  EXPECT_EQ(pushed.context()->depth, 1);
}

// A host text that cannot be passed to Java (here: the host announces one of
// INT_MAX bytes) fails the Java caller with an OutOfMemoryError that names
// it, instead of reaching it as "".
TEST_F(NativesTest, HostTextTooLargeForJavaFailsTheJavaCaller) {
  // A text of INT_MAX bytes needs one byte more for its NUL, 2147483648, which an int size cannot
  // express. That is why the failure comes from the announced length alone, with no such buffer
  // allocated.
  const std::string kTooLarge =
      ": the host's text of 2147483647 bytes is too large to pass to Java (no buffer of an "
      "int's size holds it)";
  int checked = 0;
  for (const NativeCase& c : AllNatives()) {
    const std::string name = c.name;
    const std::string signature = c.signature;
    // The natives that fetch a text from the host.
    const std::string kText = ")Ljava/lang/String;";
    // The text natives are found by the end of their signature. The length is tested first because
    // the subtraction in the next line would wrap round for a shorter signature. Int_GetResult
    // reads the output kept in the context and Int_GetSource turns a number into a name, so
    // neither fetches a text from the host.
    if (signature.size() < kText.size() ||
        signature.compare(signature.size() - kText.size(), kText.size(), kText) != 0 ||
        name == "Int_GetResult" || name == "Int_GetSource") {
      continue;
    }
    ++checked;
    TestCommand command;
    TestInterface service;
    // Cuts off "Int_": "Int_GetError" becomes "GetError", the name by which both the host script
    // and the error message know the operation.
    const std::string operation = name.substr(4);
    command.oversized = service.oversized = {operation};
    const bool is_cmd = c.cls == kCmd;
    Pushed pushed(is_cmd ? static_cast<void*>(static_cast<TbServiceCommand*>(&command))
                         : static_cast<void*>(static_cast<TbServiceInterface*>(&service)));
    std::string argument;
    if (!c.args.empty()) {
      // The message shows the argument as Java code would: a number bare, as in
      // GetParameterName(0), and a text quoted, as in GetError("e"). Operations without an
      // argument keep empty parentheses.
      argument = signature.find("(JI)") == 0 ? c.args[0] : "\"" + c.args[0] + "\"";
    }
    std::string thrown;
    CallStatic(Env(), c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args), &thrown);
    EXPECT_EQ(thrown, "java.lang.OutOfMemoryError: " + operation + "(" + argument + ")" + kTooLarge)
        << c.cls << "." << c.name;
    // The host's own text of the same call still comes as it is.
    command.oversized.clear();
    // The second call uses the same context and host, so it also shows that the failure left
    // nothing behind: the text is the host's own, and the thrown text is empty again.
    service.oversized.clear();
    EXPECT_EQ(CallStatic(Env(), c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args),
                         &thrown),
              "")
        << c.cls << "." << c.name;
    EXPECT_EQ(thrown, "");
  }
  // Guards the filter above, which could otherwise skip every row and still pass: 11 natives of
  // tbcmd and 10 of tbsint fetch a text.
  EXPECT_EQ(checked, 21);
}

// The first call offers 257 bytes, room for 256 and the NUL. A longer text is announced by its
// length and fetched again with exactly that length plus one: 257 bytes ask for 258, and 5000 ask
// for 5001. The host sees each of these calls, so their number and sizes are part of the behaviour
// checked.
TEST_F(NativesTest, FetchTakesOneCallUpTo256BytesAndTwoAbove) {
  const struct {
    size_t length;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {"GetParameter(p,257)"}},
      {256, {"GetParameter(p,257)"}},
      {257, {"GetParameter(p,257)", "GetParameter(p,258)"}},
      {5000, {"GetParameter(p,257)", "GetParameter(p,5001)"}},
  };
  for (const auto& c : cases) {
    TestCommand command;
    command.parameters = {{"p", std::string(c.length, 'x')}};
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    EXPECT_EQ(CallStatic(Env(), kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                         {"p"}),
              std::string(c.length, 'x'));
    EXPECT_EQ(command.calls, c.calls) << c.length;
  }
}

// The two hosts answer the same operation with different texts, for example "CL" and "K" for
// GetClass, so a native that asked the wrong operation or the wrong object would be seen.
TEST_F(NativesTest, TextsOfEveryFetchReachJava) {
  TestCommand command;
  command.texts = {{"GetSessionId", "s1"},      {"GetClass", "CL"},         {"GetCommand", "CMD"},
                   {"GetInContainer", "in"},    {"GetOutContainer", "out"}, {"GetLanguage", "fr"},
                   {"GetMachineName", "host1"}, {"GetMachineUser", "joe"}};
  command.errors = {{"E1", "bad thing"}};
  // Two parameters let index 1 give "b", which shows that the index is passed on and counts from
  // 0.
  command.parameters = {{"a", "1"}, {"b", "2"}};
  TestInterface service;
  service.texts = {{"GetSessionId", "s2"}, {"GetService", "svc"}, {"GetClass", "K"},
                   {"GetCommand", "C2"},   {"GetInContainer", "i"}, {"GetOutContainer", "o"},
                   {"GetLanguage", "de"}};
  service.errors = {{"E2", "worse"}};
  service.parameters = {{"x", "9"}};
  struct Case {
    const char* cls;
    const char* name;
    const char* signature;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {kCmd, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, "s1"},
      {kCmd, "Int_GetClass", "(J)Ljava/lang/String;", {}, "CL"},
      {kCmd, "Int_GetCommand", "(J)Ljava/lang/String;", {}, "CMD"},
      {kCmd, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, "in"},
      {kCmd, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, "out"},
      {kCmd, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, "fr"},
      {kCmd, "Int_GetMachineName", "(J)Ljava/lang/String;", {}, "host1"},
      {kCmd, "Int_GetMachineUser", "(J)Ljava/lang/String;", {}, "joe"},
      {kCmd, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"E1"}, "bad thing"},
      {kCmd, "Int_GetNumParameters", "(J)I", {}, "2"},
      {kCmd, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"1"}, "b"},
      {kCmd, "Int_ParameterExist", "(JLjava/lang/String;)Z", {"a"}, "true"},
      {kCmd, "Int_ParameterExist", "(JLjava/lang/String;)Z", {"zz"}, "false"},
      {kSint, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, "s2"},
      {kSint, "Int_GetService", "(J)Ljava/lang/String;", {}, "svc"},
      {kSint, "Int_GetClass", "(J)Ljava/lang/String;", {}, "K"},
      {kSint, "Int_GetCommand", "(J)Ljava/lang/String;", {}, "C2"},
      {kSint, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, "i"},
      {kSint, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, "o"},
      {kSint, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, "de"},
      {kSint, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"E2"}, "worse"},
      {kSint, "Int_GetNumParameters", "(J)I", {}, "1"},
      {kSint, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"0"}, "x"},
      {kSint, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"x"}, "9"},
      {kSint, "Int_ParameterExist", "(JLjava/lang/String;)I", {"x"}, "1"},
      {kSint, "Int_ParameterExist", "(JLjava/lang/String;)I", {"y"}, "0"},
  };
  // Both host objects live across all rows, but each row pushes only the one its class needs and
  // takes it back at the end of the round.
  for (const Case& c : cases) {
    Pushed pushed(c.cls == kCmd ? static_cast<void*>(static_cast<TbServiceCommand*>(&command))
                                : static_cast<void*>(static_cast<TbServiceInterface*>(&service)));
    EXPECT_EQ(CallStatic(Env(), c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args)),
              c.expected)
        << c.cls << "." << c.name;
  }
}

// The argument "<null>" makes CallStatic pass a null reference. The recorded calls show it as an
// empty text between the commas, so "SetError(,5,)" had null for both strings. Int_IsCommand
// treats null differently, see IsCommandCleansNamesAndMapsTheSource.
TEST_F(NativesTest, NullJavaStringsReachTheHostAsEmptyTexts) {
  TestCommand command;
  TestInterface service;
  {
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    JNIEnv* env = Env();
    // Good only within this block: the context it names is given back when Pushed ends, before the
    // service gets its own.
    const std::string h = pushed.handle();
    CallStatic(env, kCmd, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;",
               {h, "<null>"});
    CallStatic(env, kCmd, "Int_SetError", "(JLjava/lang/String;ILjava/lang/String;)V",
               {h, "<null>", "5", "<null>"});
    CallStatic(env, kCmd, "Int_AddHttpHeader", "(JLjava/lang/String;Ljava/lang/String;)V",
               {h, "<null>", "v"});
    CallStatic(env, kCmd, "Int_Command", "(JLjava/lang/String;)Z", {h, "<null>"});
  }
  {
    Pushed pushed(static_cast<TbServiceInterface*>(&service));
    CallStatic(Env(), kSint, "Int_SetErrorEx",
               "(JLjava/lang/String;Ljava/lang/String;ILjava/lang/String;)V",
               {pushed.handle(), "a", "<null>", "3", "c"});
  }
  EXPECT_EQ(command.calls, (std::vector<std::string>{"GetParameter(,257)", "SetError(,5,)",
                                                     "AddHttpHeader(,v)", "Command(,257)"}));
  EXPECT_EQ(service.calls, (std::vector<std::string>{"SetErrorEx(a,,3,c)"}));
}

// An output that does not fit the first 257 bytes must not make the command run twice, as a
// command may have effects. The 300 bytes of "long" are therefore fetched by the
// GET_LAST_OUTPUT_BUFFER command with 301 bytes, and the recorded calls hold "long" just once.
TEST_F(NativesTest, CommandKeepsOutputAsResult) {
  TestCommand command;
  command.run_command = [](const std::string& line, std::string* output) {
    // Refuses without touching the output, so the result of the command before it must survive.
    if (line == "refuse") return false;
    *output = line == "long" ? std::string(300, 'L') : "out:" + line;
    return true;
  };
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  JNIEnv* env = Env();
  const std::string h = pushed.handle();
  EXPECT_EQ(CallStatic(env, kCmd, "Int_GetResult", "(J)Ljava/lang/String;", {h}), "");
  EXPECT_EQ(CallStatic(env, kProbe, "command", "(Ljava/lang/String;)Ljava/lang/String;", {"long"}),
            std::string(300, 'L'));
  EXPECT_EQ(command.calls, (std::vector<std::string>{
                               "Command(long,257)",
                               "Command(TB_CMD=|COMMAND:GET_LAST_OUTPUT_BUFFER|,301)"}));
  EXPECT_EQ(CallStatic(env, kProbe, "command", "(Ljava/lang/String;)Ljava/lang/String;", {"a"}),
            "out:a");
  EXPECT_EQ(CallStatic(env, kProbe, "command", "(Ljava/lang/String;)Ljava/lang/String;", {"b"}),
            "out:b");
  EXPECT_EQ(CallStatic(env, kCmd, "Int_Command", "(JLjava/lang/String;)Z", {h, "refuse"}), "false");
  // The refused command did not clear the kept result: "out:b" from the last successful one is
  // still there, both through Java and in the context itself.
  EXPECT_EQ(CallStatic(env, kCmd, "Int_GetResult", "(J)Ljava/lang/String;", {h}), "out:b");
  EXPECT_EQ(pushed.context()->result, "out:b");
}

// This host writes an output even when it refuses, so "done refuse" is available but must not
// replace "done x". The result belongs to the context and not to a class, which is why tbcmd reads
// what a command sent through tbsint left.
TEST_F(NativesTest, InterfaceCommandReturnsOneOrZeroAndSharesTheResult) {
  TestInterface service;
  service.run_command = [](const std::string& line, std::string* output) {
    *output = "done " + line;
    return line != "refuse";
  };
  Pushed pushed(static_cast<TbServiceInterface*>(&service));
  JNIEnv* env = Env();
  const std::string h = pushed.handle();
  EXPECT_EQ(CallStatic(env, kSint, "Int_Command", "(JLjava/lang/String;)I", {h, "x"}), "1");
  EXPECT_EQ(CallStatic(env, kSint, "Int_Command", "(JLjava/lang/String;)I", {h, "refuse"}), "0");
  EXPECT_EQ(CallStatic(env, kSint, "Int_GetResult", "(J)Ljava/lang/String;", {h}), "done x");
  EXPECT_EQ(CallStatic(env, kCmd, "Int_GetResult", "(J)Ljava/lang/String;", {h}), "done x");
}

// Class and command are trimmed and a tab inside becomes a blank, so "  My\tClass " arrives as "My
// Class". An empty, blank or null name reaches the host as a null pointer, recorded as "<null>".
// The source is cleaned and compared as a whole word without regard to case: " server" gives 4,
// while "CLIENTS", "" and null give -1.
TEST_F(NativesTest, IsCommandCleansNamesAndMapsTheSource) {
  const struct {
    std::string cls, command, source;
    std::string expected_call;
  } cases[] = {
      {"", "<null>", "client", "IsCommand(<null>,<null>,0)"},
      {"SYSTEM", "TB_INIT", "Browser ", "IsCommand(SYSTEM,TB_INIT,1)"},
      {"a", "b", "CLIENTS", "IsCommand(a,b,-1)"},
      {"  My\tClass ", " Cmd\n", " server", "IsCommand(My Class,Cmd,4)"},
      {"c", "d", "", "IsCommand(c,d,-1)"},
      {"c", "d", "<null>", "IsCommand(c,d,-1)"},
      {"   ", "x", "procedure", "IsCommand(<null>,x,2)"},
      {"k", "x", "SeRvIcE", "IsCommand(k,x,3)"},
  };
  for (const auto& c : cases) {
    TestCommand command;
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    CallStatic(Env(), kCmd, "Int_IsCommand",
               "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z",
               {pushed.handle(), c.cls, c.command, c.source});
    EXPECT_EQ(command.calls, std::vector<std::string>{c.expected_call}) << c.source;
  }
  // The rows above check only what the host is asked. Here the host is set up to match, source 4
  // being "server", to show that its yes comes back to Java.
  TestCommand command;
  command.command_class = "SYSTEM";
  command.command_name = "TB_INIT";
  command.command_source = 4;
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  EXPECT_EQ(CallStatic(Env(), kCmd, "Int_IsCommand",
                       "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z",
                       {pushed.handle(), "SYSTEM", "TB_INIT", "server"}),
            "true");
}

// The reverse of the mapping Int_IsCommand uses. Numbers from 0 to 4 have names; the cases 5, -1
// and 1000 try both sides of that range, where a plain table lookup would read outside the table.
TEST_F(NativesTest, GetSourceMapsNumbersToNames) {
  const struct {
    int number;
    const char* name;
  } cases[] = {{0, "CLIENT"},  {1, "BROWSER"}, {2, "PROCEDURE"}, {3, "SERVICE"},
               {4, "SERVER"},  {5, "UNKNOWN"}, {-1, "UNKNOWN"},  {1000, "UNKNOWN"}};
  for (const auto& c : cases) {
    TestCommand command;
    command.source = c.number;
    TestInterface service;
    service.source = c.number;
    {
      Pushed pushed(static_cast<TbServiceCommand*>(&command));
      EXPECT_EQ(CallStatic(Env(), kCmd, "Int_GetSource", "(J)Ljava/lang/String;", {pushed.handle()}),
                c.name);
    }
    Pushed pushed(static_cast<TbServiceInterface*>(&service));
    EXPECT_EQ(CallStatic(Env(), kSint, "Int_GetSource", "(J)Ljava/lang/String;", {pushed.handle()}),
              c.name);
  }
}

// Negative numbers must arrive as they are: the natives neither clamp an error number nor refuse
// an index, and leave the judgement to the host.
TEST_F(NativesTest, NumbersPassUnchanged) {
  TestCommand command;
  command.parameters = {{"a", "1"}};
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  JNIEnv* env = Env();
  CallStatic(env, kCmd, "Int_SetError", "(JLjava/lang/String;ILjava/lang/String;)V",
             {pushed.handle(), "t", "-42", "d"});
  CallStatic(env, kCmd, "Int_GetParameterName", "(JI)Ljava/lang/String;", {pushed.handle(), "-3"});
  EXPECT_EQ(command.calls, (std::vector<std::string>{"SetError(t,-42,d)", "GetParameterName(-3,257)"}));
}

// A host exception inside any native, whatever its type (std::bad_alloc
// too: it is the host's), is printed, reported to the same host object and
// turned into the native's empty result.
TEST_F(NativesTest, HostExceptionsAreReportedAndSwallowed) {
  // The result here is the one after an exception, which can differ from the fallback without a
  // host: Int_GetSource gives "" here but "UNKNOWN" there.
  struct Case {
    const char* cls;
    const char* name;
    const char* signature;
    std::vector<std::string> args;
    const char* operation;  // the host operation that throws
    const char* report;     // the name in the report
    std::string result;
  };
  const Case cases[] = {
      {kCmd, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"p"}, "GetParameter",
       "GetParameter", ""},
      {kCmd, "Int_SetError", "(JLjava/lang/String;ILjava/lang/String;)V", {"t", "1", "d"},
       "SetError", "SetError", ""},
      {kCmd, "Int_Command", "(JLjava/lang/String;)Z", {"x"}, "Command", "Command", "false"},
      {kCmd, "Int_GetSource", "(J)Ljava/lang/String;", {}, "GetSource", "GetSource", ""},
      {kCmd, "Int_IsCommand", "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z",
       {"a", "b", "client"}, "IsCommand", "IsCommand", "false"},
      {kCmd, "Int_GetNumParameters", "(J)I", {}, "GetNumParameters", "GetNumParameters", "0"},
      {kCmd, "Int_ParameterExist", "(JLjava/lang/String;)Z", {"p"}, "ParameterExist",
       "ParameterExist", "false"},
      {kCmd, "Int_AddHttpHeader", "(JLjava/lang/String;Ljava/lang/String;)V", {"h", "v"},
       "AddHttpHeader", "AddHttpHeader", ""},
      {kCmd, "Int_GetMachineUser", "(J)Ljava/lang/String;", {}, "GetMachineUser",
       "GetMachineUser", ""},
      {kSint, "Int_SetErrorEx", "(JLjava/lang/String;Ljava/lang/String;ILjava/lang/String;)V",
       {"a", "b", "1", "c"}, "SetErrorEx", "SetErrorEx", ""},
      {kSint, "Int_ParameterExist", "(JLjava/lang/String;)I", {"p"}, "ParameterExist",
       "ParameterExist", "0"},
      {kSint, "Int_GetService", "(J)Ljava/lang/String;", {}, "GetService", "GetService", ""},
      {kSint, "Int_GetSource", "(J)Ljava/lang/String;", {}, "GetSource", "GetSource", ""},
  };
  // Each pointer to member picks one set of a HostScript, and the operations named in that set
  // throw another type of exception. Every row thus runs three times, including once with an int,
  // which a handler for std::exception alone would let through.
  for (auto thrown : {&tbtest::HostScript::throw_on, &tbtest::HostScript::throw_int,
                      &tbtest::HostScript::throw_bad_alloc}) {
    for (const Case& c : cases) {
      TestCommand command;
      TestInterface service;
      // Script settings and recorded calls sit in the base both hosts share, so the rest of the
      // round needs no case for the class.
      tbtest::HostScript& script =
          c.cls == kCmd ? static_cast<tbtest::HostScript&>(command) : service;
      (script.*thrown).insert(c.operation);
      // A source of 1 would read "BROWSER", so the empty result expected for Int_GetSource cannot
      // be an ordinary answer.
      script.source = 1;
      Pushed pushed(c.cls == kCmd ? static_cast<void*>(static_cast<TbServiceCommand*>(&command))
                                  : static_cast<void*>(static_cast<TbServiceInterface*>(&service)));
      JNIEnv* env = Env();
      // Captures at the level of the file descriptor, so output the library prints with C
      // functions is included. Only one capture may be open at a time, hence it is closed before
      // any check.
      testing::internal::CaptureStdout();
      const std::string result =
          CallStatic(env, c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args));
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(result, c.result) << c.name;
      EXPECT_EQ(out, std::string("*** Exception occured in java interface (") + c.report + ") ***\n")
          << c.name;
      const std::string report = std::string(kReportPrefix) +
                                 "Exception occured in java interface (" + c.report + ")|";
      ASSERT_FALSE(script.calls.empty());
      // The report is the last call the host sees, with size 0 because no output is wanted. In the
      // Int_Command row the reporting command throws as well; it is recorded all the same, and
      // Java still gets "false".
      EXPECT_EQ(script.calls.back(), "Command(" + report + ",0)") << c.name;
    }
  }
}

// The exception of GetParameter leads to a report, which throws in turn. Exactly two calls mean
// that the second failure is not reported again, which would go on without end.
TEST_F(NativesTest, ThrowingReportDoesNotReachJava) {
  TestCommand command;
  command.throw_on = {"GetParameter", "Command"};
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  testing::internal::CaptureStdout();
  EXPECT_EQ(CallStatic(Env(), kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"p"}),
            "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(command.calls.size(), 2u);
}

// Host texts are standard UTF-8 and Java strings reach the host as such.
TEST_F(NativesTest, TextsCrossAsStandardUtf8) {
  // U+1F600 lies above the 16-bit range, so Java holds it as two units: 1F600 less 10000 is F600,
  // whose upper ten bits 3D give D83D and whose lower ten bits 200 give DE00. JNI's own string
  // functions use a modified UTF-8 that knows only the 6-byte form, while the host may send
  // either. Bytes that form no character come through singly, each as the unit of its own value.
  const struct {
    std::string host;  // bytes the host answers
    std::string units;  // what Java sees
  } to_java[] = {
      {"a\xF0\x9F\x98\x80z", "61 d83d de00 7a"},  // U+1F600 as 4 bytes
      {"a\xED\xA0\xBD\xED\xB8\x80z", "61 d83d de00 7a"},  // the 6-byte form
      {"caf\xC3\xA9", "63 61 66 e9"},
      {"caf\xE9", "63 61 66 e9"},  // a lone high byte stands for itself
      {"\xE2\x82\xAC", "20ac"},
      {"\xF0\x9F", "f0 9f"},  // a cut sequence
      {"\xC0\xAF", "c0 af"},  // an overlong form is no character
      {"plain", "70 6c 61 69 6e"},
  };
  for (const auto& c : to_java) {
    TestCommand command;
    command.parameters = {{"p", c.host}};
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    EXPECT_EQ(CallStatic(Env(), kProbe, "parameterUnits", "(Ljava/lang/String;)Ljava/lang/String;",
                         {"p"}),
              c.units);
  }
  // The way back does not mirror the table above in full: the surrogate pair becomes the 4-byte
  // form only, and E9 becomes two bytes even if the host once sent it as one.
  const struct {
    std::string units;
    std::string host;
  } to_host[] = {
      {"61 d83d de00 7a", "a\xF0\x9F\x98\x80z"},
      {"e9", "\xC3\xA9"},
      {"20ac", "\xE2\x82\xAC"},
      {"d800", "\xED\xA0\x80"},  // a lone surrogate keeps its 3-byte form
      {"41", "A"},
  };
  for (const auto& c : to_host) {
    TestCommand command;
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    // The string is built in Java from its units in hexadecimal, so that a lone surrogate can be
    // given, which has no form in standard UTF-8.
    CallStatic(Env(), kProbe, "setErrorFromUnits", "(Ljava/lang/String;)V", {c.units});
    EXPECT_EQ(command.calls, std::vector<std::string>{"SetError(" + c.host + ",0,)"}) << c.units;
  }
}

TEST_F(NativesTest, KeptOrForeignHandlesNeverReachAnotherHost) {
  TestCommand first;
  first.parameters = {{"p", "first"}};
  {
    // The block ends the first context while Java still keeps its handle, as a service would that
    // stored it in a static field.
    Pushed pushed(static_cast<TbServiceCommand*>(&first));
    CallStatic(Env(), kProbe, "keepHandle", "()V", {});
  }
  // The context of the kept handle is gone; a new one may sit at its address.
  TestCommand second;
  second.parameters = {{"p", "second"}};
  Pushed pushed(static_cast<TbServiceCommand*>(&second));
  JNIEnv* env = Env();
  // The kept handle is dead unless the new context took the same address on
  // the same thread, where it is this call's own handle again.
  const bool same_address =
      CallStatic(env, kProbe, "keptHandle", "()J", {}) == pushed.handle();
  EXPECT_EQ(CallStatic(env, kProbe, "getParameterWithKeptHandle",
                       "(Ljava/lang/String;)Ljava/lang/String;", {"p"}),
            same_address ? "second" : "");
  // A handle handed to a thread of the service's own gets the defaults there.
  EXPECT_EQ(CallStatic(env, kProbe, "getParameterOnOwnThread",
                       "(Ljava/lang/String;)Ljava/lang/String;", {"p"}),
            "0|");
  // Another host thread with a context of its own cannot use this one.
  std::string other_result;
  // The third thread has a valid context of its own but passes the handle of the outer one. The
  // empty result shows that the native neither follows the other thread's handle nor quietly falls
  // back to its own context, which would give "third".
  std::thread other([&] {
    TestCommand third;
    third.parameters = {{"p", "third"}};
    Pushed own(static_cast<TbServiceCommand*>(&third));
    other_result = CallStatic(Env(), kCmd, "Int_GetParameter",
                              "(JLjava/lang/String;)Ljava/lang/String;", {pushed.handle(), "p"});
  });
  // Joining first makes the result written by the other thread visible here, and keeps the outer
  // context alive while that thread uses its handle.
  other.join();
  EXPECT_EQ(other_result, "");
  // The first host was not asked at all, neither while its handle was being kept nor through that
  // handle afterwards.
  EXPECT_EQ(first.calls, std::vector<std::string>{});
}

// Classes without a package keep the handle in a Java int, which holds 31 bits and a sign. A
// context must therefore lie below 2 GiB, or its address would be cut off on the way through Java.
TEST_F(NativesTest, ShortNamesWorkWithIntHandles) {
  TestCommand command;
  command.parameters = {{"p", "via short name"}};
  {
    Pushed pushed(static_cast<TbServiceCommand*>(&command));
    const intptr_t address = reinterpret_cast<intptr_t>(pushed.context());
    // Checked before the calls, so that an address out of range shows as such and not merely as an
    // empty parameter.
    EXPECT_GT(address, 0);
    EXPECT_LT(address, intptr_t{1} << 31);
    JNIEnv* env = Env();
    EXPECT_EQ(CallStatic(env, "ShortProbe", "commandParameter",
                         "(Ljava/lang/String;)Ljava/lang/String;", {"p"}),
              "via short name");
    // No run_command is set, and the host then answers a command with its own line.
    EXPECT_EQ(CallStatic(env, "ShortProbe", "commandRun", "(Ljava/lang/String;)Ljava/lang/String;",
                         {"hello"}),
              "hello");
  }
  TestInterface service;
  service.parameters = {{"q", "interface"}};
  Pushed pushed(static_cast<TbServiceInterface*>(&service));
  JNIEnv* env = Env();
  EXPECT_EQ(CallStatic(env, "ShortProbe", "interfaceParameter",
                       "(Ljava/lang/String;)Ljava/lang/String;", {"q"}),
            "interface");
  EXPECT_EQ(CallStatic(env, "ShortProbe", "interfaceRun", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"go"}),
            "go");
}

// All the calls are made under one push, so whatever a call failed to release would pile up. The
// sum expected is 200 times 11, that is 2200.
TEST_F(NativesTest, ManyCallsInOneFrameKeepNoLocalReferences) {
  TestCommand command;
  command.parameters = {{"name", "value"}};
  Pushed pushed(static_cast<TbServiceCommand*>(&command));
  EXPECT_EQ(CallStatic(Env(), kProbe, "manyCalls", "(I)I", {"200"}), std::to_string(200 * (5 + 6)));
}

// Host objects whose table of virtual functions is built by hand, slot by
// slot, so the slot order is checked without the host header.
namespace slots {

// The slots a native has called, in order. It is shared by all hand-built hosts, as these have no
// room for a record of their own, so it must be cleared before each call that is checked.
std::vector<int> called;

// A plain function can stand in a slot because the ABI passes the object as an ordinary first
// argument. The number as template argument makes each slot a function of its own. As a host does,
// it announces the length without the NUL and copies only when all of it fits: "slot 2" announces
// 6 and needs a size of at least 7.
template <int Slot>
bool Fetch(void*, char* buffer, int size, int* needed) {
  called.push_back(Slot);
  const std::string text = "slot " + std::to_string(Slot);
  if (needed) *needed = static_cast<int>(text.size());
  if (buffer && size > static_cast<int>(text.size())) memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}
// This and the next two differ from Fetch only in the extra argument before the buffer. It must be
// in the parameter list even though it is ignored, or buffer and size would be read from the wrong
// places.
template <int Slot>
bool FetchNamed(void* self, const char*, char* buffer, int size, int* needed) {
  return Fetch<Slot>(self, buffer, size, needed);
}
template <int Slot>
bool FetchIndexed(void* self, int, char* buffer, int size, int* needed) {
  return Fetch<Slot>(self, buffer, size, needed);
}
template <int Slot>
bool Command(void* self, const char*, char* buffer, int size, int* needed) {
  return Fetch<Slot>(self, buffer, size, needed);
}
// Returns its own slot number, so a wrong slot shows in the result as well as in the record.
template <int Slot>
int Number(void*) {
  called.push_back(Slot);
  return Slot;
}
template <int Slot>
bool Exists(void*, const char*) {
  called.push_back(Slot);
  return true;
}
template <int Slot>
void Text1(void*, const char*) { called.push_back(Slot); }
template <int Slot>
void Text2(void*, const char*, const char*) { called.push_back(Slot); }
template <int Slot>
void CmdSetError(void*, const char*, int, const char*) { called.push_back(Slot); }
template <int Slot>
void SintSetErrorEx(void*, const char*, const char*, int, const char*) { called.push_back(Slot); }
template <int Slot>
bool IsCommand(void*, const char*, const char*, int) {
  called.push_back(Slot);
  return true;
}
// Fills the slots no native of the class may use. Calling one ends the whole test program, so a
// shift in the order cannot go unnoticed.
void NeverCalled(void*) { abort(); }
// Records -1, which is no slot number, before it throws, so the record shows that the failing call
// came ahead of the report.
bool ThrowingFetchNamed(void*, const char*, char*, int, int*) {
  called.push_back(-1);
  throw std::runtime_error("host failure");
}

// Brings functions of different types into one table. The cast from a function to an object
// pointer is left to the platform by C++; POSIX systems support it, as dlsym depends on it.
template <typename F>
void* Fn(F* function) {
  return reinterpret_cast<void*>(function);
}

// The command object's slots as the host sees them.
void* const kCommandTable[] = {
    Fn(&CmdSetError<0>), Fn(&Command<1>),    Fn(&Fetch<2>),         Fn(&Fetch<3>),
    Fn(&Fetch<4>),       Fn(&Fetch<5>),      Fn(&Fetch<6>),         Fn(&Fetch<7>),
    Fn(&Fetch<8>),       Fn(&Fetch<9>),      Fn(&FetchNamed<10>),   Fn(&Number<11>),
    Fn(&Number<12>),     Fn(&Exists<13>),    Fn(&FetchNamed<14>),   Fn(&FetchIndexed<15>),
    Fn(&Text2<16>),      Fn(&NeverCalled),   Fn(&NeverCalled),      Fn(&IsCommand<19>),
};
// The number in angle brackets must equal the position in the array, since the tests compare the
// two. The order differs from that of the command object: Command, for instance, is slot 4 here
// and slot 1 there.
void* const kInterfaceTable[] = {
    Fn(&NeverCalled),    Fn(&NeverCalled),      Fn(&Text1<2>),      Fn(&SintSetErrorEx<3>),
    Fn(&Command<4>),     Fn(&Fetch<5>),         Fn(&Fetch<6>),      Fn(&Fetch<7>),
    Fn(&Fetch<8>),       Fn(&Fetch<9>),         Fn(&Fetch<10>),     Fn(&Fetch<11>),
    Fn(&FetchNamed<12>), Fn(&Number<13>),       Fn(&Number<14>),    Fn(&Exists<15>),
    Fn(&FetchNamed<16>), Fn(&FetchIndexed<17>),
};

// An object laid out as the ABI lays out a polymorphic object: the address
// of its table first.
struct HandBuilt {
  // Points at slot 0, as in a real object. The entries a compiler puts in front of it for typeid
  // and dynamic_cast do not exist here, so these objects can serve for virtual calls only.
  void* const* table;
};

}  // namespace slots

TEST_F(NativesTest, NativesCallTheHostSlotsInTableOrder) {
  // The slots are the full list of calls expected, not just one that must occur. The texts are far
  // below 256 bytes, so each fetch needs one call.
  struct Case {
    const char* cls;
    const char* name;
    const char* signature;
    std::vector<std::string> args;
    std::vector<int> slots;
    std::string result;
  };
  const Case cases[] = {
      {kCmd, "Int_SetError", "(JLjava/lang/String;ILjava/lang/String;)V", {"t", "1", "d"}, {0}, ""},
      {kCmd, "Int_Command", "(JLjava/lang/String;)Z", {"x"}, {1}, "true"},
      {kCmd, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, {2}, "slot 2"},
      {kCmd, "Int_GetClass", "(J)Ljava/lang/String;", {}, {3}, "slot 3"},
      {kCmd, "Int_GetCommand", "(J)Ljava/lang/String;", {}, {4}, "slot 4"},
      {kCmd, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, {5}, "slot 5"},
      {kCmd, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, {6}, "slot 6"},
      {kCmd, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, {7}, "slot 7"},
      {kCmd, "Int_GetMachineName", "(J)Ljava/lang/String;", {}, {8}, "slot 8"},
      {kCmd, "Int_GetMachineUser", "(J)Ljava/lang/String;", {}, {9}, "slot 9"},
      {kCmd, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"e"}, {10}, "slot 10"},
      {kCmd, "Int_GetNumParameters", "(J)I", {}, {11}, "11"},
      {kCmd, "Int_GetSource", "(J)Ljava/lang/String;", {}, {12}, "UNKNOWN"},
      {kCmd, "Int_ParameterExist", "(JLjava/lang/String;)Z", {"p"}, {13}, "true"},
      {kCmd, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"p"}, {14}, "slot 14"},
      {kCmd, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"0"}, {15}, "slot 15"},
      {kCmd, "Int_AddHttpHeader", "(JLjava/lang/String;Ljava/lang/String;)V", {"h", "v"}, {16}, ""},
      {kCmd, "Int_IsCommand", "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)Z",
       {"c", "d", "server"}, {19}, "true"},
      {kSint, "Int_SetError", "(JLjava/lang/String;)V", {"t"}, {2}, ""},
      {kSint, "Int_SetErrorEx", "(JLjava/lang/String;Ljava/lang/String;ILjava/lang/String;)V",
       {"a", "b", "1", "c"}, {3}, ""},
      {kSint, "Int_Command", "(JLjava/lang/String;)I", {"x"}, {4}, "1"},
      {kSint, "Int_GetSessionId", "(J)Ljava/lang/String;", {}, {5}, "slot 5"},
      {kSint, "Int_GetService", "(J)Ljava/lang/String;", {}, {6}, "slot 6"},
      {kSint, "Int_GetClass", "(J)Ljava/lang/String;", {}, {7}, "slot 7"},
      {kSint, "Int_GetCommand", "(J)Ljava/lang/String;", {}, {8}, "slot 8"},
      {kSint, "Int_GetInContainer", "(J)Ljava/lang/String;", {}, {9}, "slot 9"},
      {kSint, "Int_GetOutContainer", "(J)Ljava/lang/String;", {}, {10}, "slot 10"},
      {kSint, "Int_GetLanguage", "(J)Ljava/lang/String;", {}, {11}, "slot 11"},
      {kSint, "Int_GetError", "(JLjava/lang/String;)Ljava/lang/String;", {"e"}, {12}, "slot 12"},
      {kSint, "Int_GetNumParameters", "(J)I", {}, {13}, "13"},
      {kSint, "Int_GetSource", "(J)Ljava/lang/String;", {}, {14}, "UNKNOWN"},
      {kSint, "Int_ParameterExist", "(JLjava/lang/String;)I", {"p"}, {15}, "1"},
      {kSint, "Int_GetParameter", "(JLjava/lang/String;)Ljava/lang/String;", {"p"}, {16}, "slot 16"},
      {kSint, "Int_GetParameterName", "(JI)Ljava/lang/String;", {"0"}, {17}, "slot 17"},
  };
  // Neither object has a destructor or any data beyond the table pointer, so a native that touched
  // a member of the host directly would read past its end.
  slots::HandBuilt command{slots::kCommandTable};
  slots::HandBuilt service{slots::kInterfaceTable};
  for (const Case& c : cases) {
    slots::called.clear();
    Pushed pushed(c.cls == kCmd ? &command : &service);
    // Int_GetSource gives "UNKNOWN" because the slots return their own numbers, 12 and 14, which
    // lie outside the range of named sources.
    EXPECT_EQ(CallStatic(Env(), c.cls, c.name, c.signature, WithHandle(pushed.handle(), c.args)),
              c.result)
        << c.cls << "." << c.name;
    EXPECT_EQ(slots::called, c.slots) << c.cls << "." << c.name;
  }
  // An exception report goes through the Command slot of each object.
  void* command_table[20];
  std::copy(std::begin(slots::kCommandTable), std::end(slots::kCommandTable), command_table);
  command_table[14] = slots::Fn(&slots::ThrowingFetchNamed);
  void* service_table[18];
  std::copy(std::begin(slots::kInterfaceTable), std::end(slots::kInterfaceTable), service_table);
  service_table[16] = slots::Fn(&slots::ThrowingFetchNamed);
  slots::HandBuilt throwing_command{command_table};
  slots::HandBuilt throwing_service{service_table};
  for (slots::HandBuilt* host : {&throwing_command, &throwing_service}) {
    slots::called.clear();
    Pushed pushed(host);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CallStatic(Env(), host == &throwing_command ? kCmd : kSint, "Int_GetParameter",
                         "(JLjava/lang/String;)Ljava/lang/String;", {pushed.handle(), "p"}),
              "");
    testing::internal::GetCapturedStdout();
    // First the call that threw, then the report through Command, in slot 1 or 4. A report sent
    // through the wrong table position would record another number or abort.
    EXPECT_EQ(slots::called, (std::vector<int>{-1, host == &throwing_command ? 1 : 4}));
  }
}

// A host text too long for the VM's heap: the Java caller gets an
// OutOfMemoryError that names the text, not "" in its place; the heap is
// fine for the next text.
TEST(NativesOutOfMemoryTest, TextTheVmCannotHoldFailsTheJavaCaller) {
  // The class path must be in the environment before the VM starts, as the probe class is looked
  // up through it.
  setenv("CLASSPATH", TB_TEST_CLASSES, 1);
  const std::string options = tbtest::TestVmOptions();
  ASSERT_EQ(TbInitJava(TB_BUILD_DIR, nullptr, "-Xmx16m", TB_JAVA_HOME, TB_JVM_LIBRARY,
                       options.c_str()),
            1);
  TestCommand host;
  // The shift gives 67108864 bytes, four times the 16 MiB heap, so the string cannot fit however
  // empty the heap is. The host's copy lies in native memory, which that limit does not cover.
  host.parameters = {{"big", std::string(64 << 20, 'x')}, {"small", "fits"}};
  Pushed pushed(&host);
  JNIEnv* env = Env();
  std::string thrown;
  CallStatic(env, kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;", {"big"},
             &thrown);
  // The length fits an int here, so unlike the INT_MAX case the text is fetched, and it is the
  // Java heap that refuses it; the reason in parentheses tells the two apart.
  EXPECT_EQ(thrown,
            "java.lang.OutOfMemoryError: GetParameter(\"big\"): the host's text of 67108864 "
            "bytes is too large to pass to Java (the Java heap has no room for it)");
  // The same VM, context and host go on working after the error, and the exception does not linger
  // into the next call.
  EXPECT_EQ(CallStatic(env, kProbe, "getParameter", "(Ljava/lang/String;)Ljava/lang/String;",
                       {"small"}, &thrown),
            "fits");
  EXPECT_EQ(thrown, "");
}

}  // namespace
