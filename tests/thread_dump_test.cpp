// TbDumpThreads: a full thread dump of the VM through the message channel,
// which the VM does not print on SIGQUIT itself (it runs with -Xrs).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/jvm_env.h"
#include "tests/message_log.h"
#include "tests/test_host.h"
#include "tests/test_util.h"

namespace {

using tbtest::ScratchDir;
using tbtest::ServiceCall;

const std::string kPlain = std::string(TB_SERVICES_DIR) + "/plain/";

// The last message that holds `part`, or "".
std::string LastMessageWith(const std::string& part) {
  const std::vector<std::string> messages = tbtest::Messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->find(part) != std::string::npos) return *it;
  }
  return std::string();
}

// A command that waits with a monitor and a lock held shows in a dump taken
// meanwhile: its thread, state, frames and what it holds, in one message.
TEST(ThreadDumpTest, ADumpWhileACommandWaitsShowsItsFrame) {
  ASSERT_TRUE(tbtest::StartTestVm());
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_EQ(tbtest::InitService("holds", kPlain + "Holds"), 1);
  ScratchDir dir;
  const std::string go = dir / "go";
  int result = -1;
  std::thread command([&] { result = ServiceCall("holds").With("file", go).Send(); });
  // Dumps until one shows the command waiting (its thread may not be there
  // yet for the first).
  std::string dump;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dump.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(TbDumpThreads(), 1) << TbGetLastError();
    EXPECT_STREQ(TbGetLastError(), "");
    dump = LastMessageWith("at Holds.Command(Holds.java:");
  }
  tbtest::WriteFile(go, "");
  command.join();
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(result, 1);
  ASSERT_FALSE(dump.empty()) << "no dump showed the command";
  for (const char* part :
       {"Full thread dump ", "\"tbjava-host-", "java.lang.Thread.State: TIMED_WAITING (sleeping)",
        "at java.lang.Thread.sleep(", "at Holds.waitFor(Holds.java:", "at Holds.Command(Holds.java:",
        "- locked <0x", "(a java.lang.Object)", "Locked ownable synchronizers:",
        "(a java.util.concurrent.locks.ReentrantLock$NonfairSync)",
        "\"Reference Handler\""}) {
    EXPECT_NE(dump.find(part), std::string::npos) << part << " missing in\n" << dump;
  }
  // The command's frames come in its own thread's stack: the monitor it
  // took under its frame, the lock it holds in that thread's entry.
  const size_t command_frame = dump.find("at Holds.Command(Holds.java:");
  const size_t thread = dump.rfind("\"tbjava-host-", command_frame);
  ASSERT_NE(thread, std::string::npos);
  EXPECT_EQ(dump.find("\n\n", thread), dump.find("\n\n", command_frame));
  const size_t next_line = dump.find('\n', command_frame) + 1;
  EXPECT_EQ(dump.substr(next_line, dump.find('\n', next_line) - next_line).rfind("\t- locked <0x", 0),
            0u);
  const size_t next_thread = dump.find("\n\"", command_frame);
  const std::string rest_of_thread = dump.substr(command_frame, next_thread - command_frame);
  EXPECT_NE(rest_of_thread.find("Locked ownable synchronizers:\n\t- <0x"), std::string::npos);
  EXPECT_NE(rest_of_thread.find("(a java.util.concurrent.locks.ReentrantLock$NonfairSync)"),
            std::string::npos)
      << rest_of_thread;
}

TEST(ThreadDumpTest, WithoutAVmFailsWithAReason) {
  TbSetMessageHandler(&tbtest::Collect);
  EXPECT_EQ(TbDumpThreads(), 0);
  TbSetMessageHandler(nullptr);
  EXPECT_STREQ(TbGetLastError(), "no Java VM is running (TbInitJava has not succeeded)");
  EXPECT_TRUE(tbtest::Messages().empty());
}

// A host callback may ask for a dump from inside a command: it shows the
// Java code that called the host.
TEST(ThreadDumpTest, AHostCallbackCanAskForADump) {
  ASSERT_TRUE(tbtest::StartTestVm());
  TbSetMessageHandler(&tbtest::Collect);
  ASSERT_EQ(tbtest::InitService("reentrant", kPlain + "Reentrant"), 1);
  ServiceCall call("reentrant");
  int dumped = -1;
  call.run_command = [&](const std::string&, std::string* output) {
    dumped = TbDumpThreads();
    *output = "dumped";
    return true;
  };
  EXPECT_EQ(call.Send(), 1) << TbGetLastError();
  TbSetMessageHandler(nullptr);
  EXPECT_EQ(dumped, 1);
  EXPECT_NE(LastMessageWith("Full thread dump ").find("at Reentrant.Command(Reentrant.java:"),
            std::string::npos);
}

}  // namespace
