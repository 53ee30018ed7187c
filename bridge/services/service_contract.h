// The service contract: the methods that the library calls on a class, how
// it finds them, and the near misses it names when one is missing (a method
// of the name with another result or other parameters, one whose name
// differs only in case, or one a letter off).
//
// TB_INIT_SERVICE checks a class against the contract before it runs Init,
// so that a misspelt Exit fails the init and not the exit; a call of a
// missing method (a direct run's, a command's) names the near misses too.

#ifndef TBJAVA_BRIDGE_SERVICES_SERVICE_CONTRACT_H_
#define TBJAVA_BRIDGE_SERVICES_SERVICE_CONTRACT_H_

#include <jni.h>

#include <string>
#include <string_view>
#include <vector>

// A method of a class as reflection lists it; types by their simple names
// ("boolean", "String[]", "tbrend").
struct TbJavaMethod {
  std::string name;
  std::string result;
  std::vector<std::string> parameters;
  bool is_static = false;
};

// A method that the library calls.
struct TbWantedMethod {
  std::string name;            // as asked: "Command", "main"
  std::string alternative;     // a name that stands for it ("Main" for "main"), or ""
  std::string result;          // "boolean" or "int"
  std::string parameter;       // the simple name of its one parameter, or "" for none
  std::string signature;       // its JNI signature: "()Z"
  bool instance_only = false;  // a static method does not do (Render)
  std::string caller;          // what calls it, for hints: "a command", "a direct run"
};

// The method that TbJavaEnv::RunMethod calls for `name`: "()Z" when
// `boolean_result` (Init, Command, Exit), else "()I" (a direct run).
TbWantedMethod TbWantedRun(std::string_view name, bool boolean_result);
// The renderer's instance method boolean Render(tbrend).
TbWantedMethod TbWantedRender();

// How a reason writes a method: "boolean Command(String)"; "int main() or
// int Main()" for a wanted method with an alternative name.
std::string TbDeclaration(const TbJavaMethod& method);
std::string TbDeclaration(const TbWantedMethod& wanted);

// The near misses of `wanted` among `methods`, each as a phrase for a
// reason ("its Command() returns int", "there is boolean exit(), and names
// are case-sensitive"), in the order of `methods`. Pure: no VM.
std::vector<std::string> TbNearMisses(const TbWantedMethod& wanted,
                                      const std::vector<TbJavaMethod>& methods);

// "CLASS has no method DECLARATION", then "; " and each near miss.
std::string TbMissingMethodReason(const std::string& class_name, const TbWantedMethod& wanted,
                                  const std::vector<std::string>& near_misses);

// The methods of `cls` that the library's JNI lookups can find: those that
// it and its superclasses declare (java.lang.Object's left out), and the
// default methods of its interfaces; no synthetic ones, each name and
// parameter list once, sorted by name and parameters. Reflection only: the
// class is not initialised. False when reflection failed (the exception is
// cleared); *methods then holds what was listed before.
bool TbListMethods(JNIEnv* env, jclass cls, std::vector<TbJavaMethod>* methods);

// Whether the library's lookup finds `wanted` on `cls` (an instance method,
// else, unless instance_only, a static one; under its alternative name
// too), and whether it is static. Leaves no exception pending.
// REQUIRES: `cls` may be initialised (JNI's lookups initialise it).
bool TbFindMethod(JNIEnv* env, jclass cls, const TbWantedMethod& wanted, bool* is_static);

// What a service class offers of the contract: Init, Command, Exit, Render.
struct TbContract {
  struct Entry {
    TbWantedMethod wanted;
    bool found = false;
    bool is_static = false;
    std::vector<std::string> near_misses;  // when not found
  };
  std::vector<Entry> entries;
  // Why TB_INIT_SERVICE refuses the class, "" when it does not: Init is
  // missing, or another method is missing and has near misses (the mistake
  // would fail a later call). A method missing without any near miss is no
  // mistake: a renderer need not take commands.
  std::string broken;
};

// Checks `cls` (named `class_name` in reasons) against the contract; lists
// its methods only when one is missing. Leaves no exception pending.
// REQUIRES: as for TbFindMethod.
TbContract TbCheckServiceContract(JNIEnv* env, jclass cls, const std::string& class_name);

// The contract's findings, one line a method: "boolean Exit(): found, a
// static method", "boolean Render(tbrend): none; the class is no renderer".
std::string TbContractReport(const TbContract& contract);

#endif  // TBJAVA_BRIDGE_SERVICES_SERVICE_CONTRACT_H_
