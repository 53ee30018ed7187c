// Hosts that hand the library a host object, one case each (TB_CASE): the
// typed forms of TbsRender and TbRunMethod take a renderer and a service
// interface, and refuse at compile time an object of another family, which
// the library would call through the slots of the wrong class.
// Compiled by compile_cases.cmake, never linked.

#include <tbjava/tbjava.h>

namespace {

// A host's own objects, each of one family.
struct HostRenderer : TbRendererInt {
  const char* GetInputBuffer() override { return ""; }
  int GetInputSize() override { return 0; }
  const char* GetFourthText() override { return ""; }
  const char* GetFirstText() override { return ""; }
  char* AllocOutputBuffer(int64_t) override { return nullptr; }
  const char* GetSecondText() override { return ""; }
  const char* GetThirdText() override { return ""; }
  void SetError(const char*) override {}
  void SetContentType(const char*) override {}
  const char* GetContentType() override { return ""; }
  void BeginRender() override {}
};

struct HostCommand : TbServiceCommand {
  void SetError(const char*, int, const char*) override {}
  bool Command(const char*, char*, int, int*) override { return false; }
  bool GetSessionId(char*, int, int*) override { return false; }
  bool GetClass(char*, int, int*) override { return false; }
  bool GetCommand(char*, int, int*) override { return false; }
  bool GetInContainer(char*, int, int*) override { return false; }
  bool GetOutContainer(char*, int, int*) override { return false; }
  bool GetLanguage(char*, int, int*) override { return false; }
  bool GetMachineName(char*, int, int*) override { return false; }
  bool GetMachineUser(char*, int, int*) override { return false; }
  bool GetError(const char*, char*, int, int*) override { return false; }
  int GetNumParameters() override { return 0; }
  int GetSource() override { return 0; }
  bool ParameterExist(const char*) override { return false; }
  bool GetParameter(const char*, char*, int, int*) override { return false; }
  bool GetParameterName(int, char*, int, int*) override { return false; }
  void AddHttpHeader(const char*, const char*) override {}
  bool IsCommand(const char*, const char*, int) override { return false; }
};

}  // namespace

int Host(HostRenderer* renderer, HostCommand* command, TbServiceInterface* service_interface,
         void* untyped) {
  int result = 0;
#if TB_CASE == 0
  // What compiles: each family where it belongs, a null pointer, and an
  // untyped pointer, as C hosts and older hosts pass them.
  result += TbsRender(renderer, "svc");
  result += TbsRender(static_cast<TbRendererInt*>(renderer), "svc");
  result += TbsRender(nullptr, "svc");
  result += TbsRender(untyped, "svc");
  result += TbRunMethod("dir/Main", service_interface);
  result += TbRunMethod("dir/Main", nullptr);
  result += TbRunMethod("dir/Main", untyped);
  result += TbsCommand(command);
#elif TB_CASE == 1
  result += TbsRender(command, "svc");  // a command for a renderer
#elif TB_CASE == 2
  result += TbsRender(static_cast<TbServiceCommand*>(command), "svc");
#elif TB_CASE == 3
  result += TbsRender(service_interface, "svc");  // a service interface for a renderer
#elif TB_CASE == 4
  result += TbRunMethod("dir/Main", command);  // a command for a direct run
#elif TB_CASE == 5
  result += TbRunMethod("dir/Main", renderer);  // a renderer for a direct run
#endif
  (void)renderer;
  (void)command;
  (void)service_interface;
  (void)untyped;
  return result;
}
