// The cost of the paths that every command, native call and text crossing
// takes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bridge/java_text.h"
#include "bridge/jvm.h"
#include "bridge/thread_context.h"
#include "tests/test_host.h"

namespace {

// A command object that answers only what a command needs.
class QuietCommand : public tbtest::TestCommand {
 public:
  explicit QuietCommand(const char* service) {
    parameters = {{"TB_JAVA_SERVICE_NAME", service}, {"x", "1"}};
  }
};

int InitService(const char* name, const std::string& path) {
  tbtest::TestCommand init;
  init.parameters = {{"TB_JAVA_SERVICE_NAME", name}, {"TB_JAVA_SERVICE_PATH", path}};
  init.command_class = "SYSTEM";
  init.command_name = "TB_INIT_SERVICE";
  return TbsCommand(&init);
}

// One ordinary command to a static service: lookup, attach, push, one Java
// call, pop, detach.
void BM_Command(benchmark::State& state) {
  for (auto _ : state) {
    QuietCommand command("static");
    benchmark::DoNotOptimize(TbsCommand(&command));
    state.PauseTiming();
    command.calls.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Command)->Threads(1)->Threads(4)->UseRealTime();

// One command whose Java code makes 100 rounds of ServiceCommand.current() and
// getParameter("x"): the Java API's path to the natives, as services use it.
// Items are rounds.
void BM_JavaApiRounds(benchmark::State& state) {
  constexpr int kRounds = 100;  // ApiCalls.ROUNDS
  for (auto _ : state) {
    QuietCommand command("apicalls");
    if (TbsCommand(&command) != 1) {
      state.SkipWithError("the ApiCalls command failed");
      break;
    }
    state.PauseTiming();
    command.calls.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_JavaApiRounds)->Threads(1)->Threads(4)->UseRealTime();

// A host text to a Java string and back, ASCII and not.
void BM_TextRoundTrip(benchmark::State& state, const std::string& text) {
  JNIEnv* env = nullptr;
  MyAttachCurrentThread(&env);
  std::string back;
  for (auto _ : state) {
    jstring value = NewJavaString(env, text);
    HostText(env, value, &back);
    env->DeleteLocalRef(value);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_TextRoundTrip, ascii_32, std::string(32, 'a'));
BENCHMARK_CAPTURE(BM_TextRoundTrip, ascii_4k, std::string(4096, 'a'));
BENCHMARK_CAPTURE(BM_TextRoundTrip, utf8_4k, [] {
  std::string text;
  while (text.size() < 4096) text += "caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  return text;
}());

}  // namespace

int main(int argc, char** argv) {
  setenv("CLASSPATH", TB_SERVICES_DIR "/plain", 1);
  if (TbInitJava(TB_BUILD_DIR, nullptr, nullptr, TB_JAVA_HOME, TB_JVM_LIBRARY,
                 "-XX:+DisableAttachMechanism") != 1 ||
      InitService("static", TB_SERVICES_DIR "/plain/StaticService") != 1 ||
      InitService("apicalls", TB_BENCH_DIR "/apicalls/ApiCalls") != 1) {
    fprintf(stderr, "cannot start the Java VM and the benchmark service\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TbFreeJava();
  return 0;
}
