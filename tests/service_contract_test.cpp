// The near misses that a reason names for a method the library looks for in
// vain, and how it writes the methods, without a VM.

#include "bridge/services/service_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes its arguments in the order of a Java declaration. The defaults give an instance method
// without parameters, so Method("int", "MAIN") stands for int MAIN().
TbJavaMethod Method(std::string result, std::string name, std::vector<std::string> parameters = {},
                    bool is_static = false) {
  TbJavaMethod method;
  method.result = std::move(result);
  method.name = std::move(name);
  method.parameters = std::move(parameters);
  method.is_static = is_static;
  return method;
}

// Each row gives a wanted method and the methods a class has. A method of the very name is
// reported for its result, its parameters or being static. One that differs only in case, or by
// one letter added, dropped, changed or swapped with its neighbour, counts only if result and
// parameters fit as well.
TEST(ServiceContractTest, NearMissesOfEachKind) {
  // The flag picks the result type: true asks for boolean Exit(), false for an int method such as
  // int main().
  const TbWantedMethod exit = TbWantedRun("Exit", true);
  const TbWantedMethod command = TbWantedRun("Command", true);
  // Either main or Main satisfies this one, so a method called Main is judged as one of the very
  // name: boolean Main() is reported for its result, not for its case.
  const TbWantedMethod main = TbWantedRun("main", false);
  const TbWantedMethod render = TbWantedRender();
  const struct {
    const char* what;
    TbWantedMethod wanted;
    std::vector<TbJavaMethod> methods;
    // The complete texts, in the order of the methods they come from. An empty list means that
    // nothing was close enough to mention.
    std::vector<std::string> near_misses;
  } cases[] = {
      {"another case", exit, {Method("boolean", "exit")},
       {"there is boolean exit(), and names are case-sensitive"}},
      {"another result", command, {Method("void", "Command")}, {"its Command() returns void"}},
      {"a parameter", command, {Method("boolean", "Command", {"String"})},
       {"its Command is boolean Command(String), and a command needs boolean Command()"}},
      {"two letters swapped", exit, {Method("boolean", "Exti")},
       {"there is boolean Exti(), a near spelling of Exit"}},
      {"a letter more", exit, {Method("boolean", "Exits")},
       {"there is boolean Exits(), a near spelling of Exit"}},
      {"a letter less", exit, {Method("boolean", "Exi")},
       {"there is boolean Exi(), a near spelling of Exit"}},
      {"another letter, another case", exit, {Method("boolean", "eDit", {}, true)},
       {"there is boolean eDit(), a near spelling of Exit"}},
      {"two letters off", exit, {Method("boolean", "Etix"), Method("boolean", "Exxxit")}, {}},
      {"a letter off with another result", exit, {Method("int", "Exti")}, {}},
      {"a letter off with a parameter", exit, {Method("boolean", "Exti", {"String"})}, {}},
      {"another method of the contract", TbWantedRun("Init", true), {Method("boolean", "Exit")},
       {}},
      {"a classic main", main, {Method("void", "main", {"String[]"}, true)},
       {"its main is void main(String[]), and a direct run needs int main()"}},
      {"main's other name", main, {Method("boolean", "Main")}, {"its Main() returns boolean"}},
      {"main in capitals", main, {Method("int", "MAIN")},
       {"there is int MAIN(), and names are case-sensitive"}},
      {"a static renderer", render, {Method("boolean", "Render", {"tbrend"}, true)},
       {"its Render(tbrend) is static, and a render needs an instance method"}},
      {"a renderer in another case", render, {Method("boolean", "render", {"tbrend"})},
       {"there is boolean render(tbrend), and names are case-sensitive"}},
      // A helper of the name with other parameters is no renderer.
      {"a render helper", render, {Method("String", "render", {"Model"})}, {}},
      // Short names meet too many others a letter off.
      {"a short name", TbWantedRun("yes", false), {Method("int", "yse"), Method("int", "ye")}, {}},
      {"the method itself and an overload", command,
       {Method("boolean", "Command"), Method("boolean", "Command", {"String", "int"})},
       {"its Command is boolean Command(String, int), and a command needs boolean Command()"}},
      {"several, in the order listed", exit,
       {Method("boolean", "EXIT"), Method("void", "Exit"), Method("boolean", "Exit", {"int"})},
       {"there is boolean EXIT(), and names are case-sensitive", "its Exit() returns void",
        "its Exit is boolean Exit(int), and TB_EXIT_SERVICE needs boolean Exit()"}},
  };
  // Spelling is compared without regard to case: eDit against Exit is one changed letter, d for x,
  // and so is near. Etix differs in two places and Exxxit has two letters too many, so neither is
  // named.
  for (const auto& c : cases) {
    // Whole lists are compared, so a text too many or in another order fails as well.
    EXPECT_EQ(TbNearMisses(c.wanted, c.methods), c.near_misses) << c.what;
  }
}

// The name asked for comes first and its other spelling second, which only main and Main have; run
// stands alone.
TEST(ServiceContractTest, ReasonsWriteTheMethodsAsJavaDoes) {
  EXPECT_EQ(TbDeclaration(TbWantedRun("main", false)), "int main() or int Main()");
  EXPECT_EQ(TbDeclaration(TbWantedRun("Main", false)), "int Main() or int main()");
  EXPECT_EQ(TbDeclaration(TbWantedRun("run", false)), "int run()");
  EXPECT_EQ(TbDeclaration(TbWantedRender()), "boolean Render(tbrend)");
  // The declaration leaves out that a method is static: this one is static, and the text doesn't
  // say so.
  EXPECT_EQ(TbDeclaration(Method("void", "go", {"String", "int[]"}, true)),
            "void go(String, int[])");
  // Without near misses the reason ends at the declaration, with no semicolon left hanging.
  EXPECT_EQ(TbMissingMethodReason("my.Svc", TbWantedRun("Exit", true), {}),
            "my.Svc has no method boolean Exit()");
  // Near misses follow the declaration in the order given, each after a semicolon.
  EXPECT_EQ(TbMissingMethodReason("my.Svc", TbWantedRun("Exit", true),
                                  {"its Exit() returns int", "there is boolean exit(), and names "
                                                             "are case-sensitive"}),
            "my.Svc has no method boolean Exit(); its Exit() returns int; there is boolean "
            "exit(), and names are case-sensitive");
}

// One contract is reported twice: first with methods found and a near miss, then with nothing
// found, so that each line must state what the absence leads to.
TEST(ServiceContractTest, ReportSaysWhatEachMissingMethodMeans) {
  TbContract contract;
  // The indexes 0 to 3 used below follow this order, as do the lines of the report.
  const TbWantedMethod wanted[] = {TbWantedRun("Init", true), TbWantedRun("Command", true),
                                   TbWantedRun("Exit", true), TbWantedRender()};
  for (const TbWantedMethod& method : wanted) {
    // Only entries 0 and 1 are marked as found later, so the expected text relies on a new entry
    // counting as not found.
    TbContract::Entry entry;
    entry.wanted = method;
    contract.entries.push_back(entry);
  }
  contract.entries[0].found = true;
  contract.entries[1].found = true;
  contract.entries[1].is_static = true;
  // A near miss changes the line from "none" with its consequence to "missing" with the near miss.
  contract.entries[2].near_misses = {"there is boolean exit(), and names are case-sensitive"};
  EXPECT_EQ(TbContractReport(contract),
            "boolean Init(): found, an instance method\n"
            "boolean Command(): found, a static method\n"
            "boolean Exit(): missing; there is boolean exit(), and names are case-sensitive\n"
            "boolean Render(tbrend): none; the class is no renderer\n");
  // Entry 1 keeps is_static set, which must not show once the method is not found.
  contract.entries[0].found = false;
  contract.entries[1].found = false;
  contract.entries[2].near_misses.clear();
  EXPECT_EQ(TbContractReport(contract),
            "boolean Init(): none; the service cannot start\n"
            "boolean Command(): none; every command fails\n"
            "boolean Exit(): none; TB_EXIT_SERVICE fails, and the service stays loaded\n"
            "boolean Render(tbrend): none; the class is no renderer\n");
}

}  // namespace
