/*
 * Checks whether a Java class has the methods that the library calls on a service, and words what
 * is wrong when one is missing. TbCheckServiceContract looks each one up with TbFindMethod and,
 * only if one is absent, lists the class's methods by reflection. TbNearMisses then compares that
 * list with the wanted method to find a wrong signature, wrong case or a small misspelling. The
 * findings travel in a TbContract, which TbContractReport turns into text. The comparing and
 * wording work on plain strings and need no VM.
 */
#include "bridge/services/service_contract.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"

namespace {

// The simple name without its package, because Reflection lists types by getSimpleName and the two
// are compared as text.
constexpr char kRenderParameter[] = "tbrend";
constexpr jint kStaticModifier = 0x0008;  // java.lang.reflect.Modifier.STATIC

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
  // above 127 have where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One substitution, insertion, deletion or swap of two neighbours apart.
bool OneEditApart(const std::string& a, const std::string& b) {
  if (a == b) return false;
  const std::string& longer = a.size() >= b.size() ? a : b;
  const std::string& shorter = a.size() >= b.size() ? b : a;
  // Lengths two or more apart need at least two edits.
  if (longer.size() - shorter.size() > 1) return false;
  // Stops at the first difference or at the end of `shorter`, so `longer[i]` stays in range.
  size_t i = 0;
  while (i < shorter.size() && shorter[i] == longer[i]) ++i;
  if (longer.size() != shorter.size()) {
    // One letter too many in `longer`: skip it and the rest must agree. For "comand" and "command"
    // i stops at 3, and "and" equals `longer` from 4 on.
    return shorter.compare(i, std::string::npos, longer, i + 1) == 0;
  }
  // The lengths are equal here and the strings are not, so i is a valid index and i + 1 is at most
  // the size, which compare accepts. One substitution: all after i agrees, as with "rendar" and
  // "render" at i = 4.
  if (shorter.compare(i + 1, std::string::npos, longer, i + 1) == 0) return true;
  // Two neighbours swapped: "exti" and "exit" differ first at i = 2, the letters at 2 and 3 match
  // crosswise, and the rest from 4 is empty.
  return i + 1 < shorter.size() && shorter[i] == longer[i + 1] && shorter[i + 1] == longer[i] &&
         shorter.compare(i + 2, std::string::npos, longer, i + 2) == 0;
}

// Gives "()" for no parameters and "(int, String)" for two.
std::string Parameters(const std::vector<std::string>& parameters) {
  std::string text = "(";
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) text += ", ";
    text += parameters[i];
  }
  return text + ")";
}

std::vector<std::string> WantedParameters(const TbWantedMethod& wanted) {
  // An empty parameter means a method that takes none, so it must compare equal to an empty list.
  if (wanted.parameter.empty()) return {};
  return {wanted.parameter};
}

// "boolean Command()" under `name`.
std::string Signature(const TbWantedMethod& wanted, const std::string& name) {
  return wanted.result + " " + name + Parameters(WantedParameters(wanted));
}

bool IsNamed(const TbWantedMethod& wanted, const std::string& name) {
  // An empty alternative stands for no second name.
  return name == wanted.name || (!wanted.alternative.empty() && name == wanted.alternative);
}

bool IsNamedIgnoringCase(const TbWantedMethod& wanted, const std::string& name) {
  const std::string lower = Lower(name);
  return lower == Lower(wanted.name) ||
         (!wanted.alternative.empty() && lower == Lower(wanted.alternative));
}

// The near miss that `method` is of `wanted`, or "".
std::string NearMiss(const TbWantedMethod& wanted, const TbJavaMethod& method) {
  const bool same_parameters = method.parameters == WantedParameters(wanted);
  // A method with the right name gets only the first thing that differs: parameters, then result,
  // then being static. The spelling tests further down therefore see other names only.
  if (IsNamed(wanted, method.name)) {
    if (!same_parameters) {
      return "its " + method.name + " is " + TbDeclaration(method) + ", and " + wanted.caller +
             " needs " + Signature(wanted, wanted.name);
    }
    if (method.result != wanted.result) {
      return "its " + method.name + Parameters(method.parameters) + " returns " + method.result;
    }
    if (method.is_static && wanted.instance_only) {
      return "its " + method.name + Parameters(method.parameters) + " is static, and " +
             wanted.caller + " needs an instance method";
    }
    return std::string();  // the method itself
  }
  // Under another name the parameters must agree exactly: boolean init(String) is no near miss of
  // boolean Init().
  if (!same_parameters) return std::string();
  // The result type is not compared here, so void init() is reported for boolean Init(); the
  // declaration in the text shows the difference.
  if (IsNamedIgnoringCase(wanted, method.name)) {
    return "there is " + TbDeclaration(method) + ", and names are case-sensitive";
  }
  // Short names would meet too many others a letter off.
  if (method.result == wanted.result && wanted.name.size() >= 4 &&
      OneEditApart(Lower(method.name), Lower(wanted.name))) {
    // With the limit of four letters Init and Exit still take part: boolean Inti() is reported for
    // Init, but void Inti() is not, as a misspelling must have the right result type. The
    // alternative needs no test, since TbWantedRun's differs from the name in case only.
    return "there is " + TbDeclaration(method) + ", a near spelling of " + wanted.name;
  }
  return std::string();
}

// Reflection on java.lang.Class and java.lang.reflect.Method, for listing.
class Reflection {
 public:
  explicit Reflection(JNIEnv* env)
      : env_(env),
        class_class_(env, env->FindClass("java/lang/Class")),
        method_class_(env, env->FindClass("java/lang/reflect/Method")),
        object_class_(env, env->FindClass("java/lang/Object")) {
    // The ids then stay null and ok() is false. Add and Superclass use the ids unchecked, so ok()
    // has to be asked before either.
    if (!class_class_ || !method_class_ || !object_class_) return;
    declared_methods_ =
        env->GetMethodID(class_class_, "getDeclaredMethods", "()[Ljava/lang/reflect/Method;");
    methods_ = env->GetMethodID(class_class_, "getMethods", "()[Ljava/lang/reflect/Method;");
    superclass_ = env->GetMethodID(class_class_, "getSuperclass", "()Ljava/lang/Class;");
    simple_name_ = env->GetMethodID(class_class_, "getSimpleName", "()Ljava/lang/String;");
    name_ = env->GetMethodID(method_class_, "getName", "()Ljava/lang/String;");
    return_type_ = env->GetMethodID(method_class_, "getReturnType", "()Ljava/lang/Class;");
    parameter_types_ = env->GetMethodID(method_class_, "getParameterTypes", "()[Ljava/lang/Class;");
    modifiers_ = env->GetMethodID(method_class_, "getModifiers", "()I");
    synthetic_ = env->GetMethodID(method_class_, "isSynthetic", "()Z");
    // Method.isDefault exists from Java 8 on; where it is absent ok() is false and nothing is
    // listed.
    default_ = env->GetMethodID(method_class_, "isDefault", "()Z");
  }
  bool ok() const {
    return declared_methods_ != nullptr && methods_ != nullptr && superclass_ != nullptr &&
           simple_name_ != nullptr && name_ != nullptr && return_type_ != nullptr &&
           parameter_types_ != nullptr && modifiers_ != nullptr && synthetic_ != nullptr &&
           default_ != nullptr;
  }

  // Adds the methods of `cls` (declared ones, or with `defaults_only` the
  // default methods of getMethods) that are not listed yet. False on an
  // exception, which stays pending.
  bool Add(jclass cls, bool defaults_only, std::vector<TbJavaMethod>* methods) {
    TbLocalRef<jobjectArray> array(
        env_, static_cast<jobjectArray>(
                  env_->CallObjectMethod(cls, defaults_only ? methods_ : declared_methods_)));
    if (env_->ExceptionCheck() || !array) return false;
    const jsize count = env_->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
      // Frees each method's local references at the end of its round; otherwise they would pile up
      // over a class with many methods.
      TbLocalFrame frame(env_, 16);
      if (!frame.ok()) return false;
      jobject method = env_->GetObjectArrayElement(array, i);
      if (env_->ExceptionCheck()) return false;
      const bool synthetic = env_->CallBooleanMethod(method, synthetic_);
      if (env_->ExceptionCheck()) return false;
      // Synthetic methods, such as the bridges for covariant results, are made by the compiler and
      // stand in no source, so they would be no help in a message.
      if (synthetic) continue;
      if (defaults_only) {
        const bool is_default = env_->CallBooleanMethod(method, default_);
        if (env_->ExceptionCheck()) return false;
        // getMethods also returns the public methods of the class and its superclasses, which
        // TbListMethods has listed by then.
        if (!is_default) continue;
      }
      TbJavaMethod listed;
      if (!Text(env_->CallObjectMethod(method, name_), &listed.name)) return false;
      const jint modifiers = env_->CallIntMethod(method, modifiers_);
      if (env_->ExceptionCheck()) return false;
      listed.is_static = (modifiers & kStaticModifier) != 0;
      if (!TypeName(env_->CallObjectMethod(method, return_type_), &listed.result)) return false;
      auto types =
          static_cast<jobjectArray>(env_->CallObjectMethod(method, parameter_types_));
      if (env_->ExceptionCheck() || types == nullptr) return false;
      const jsize arity = env_->GetArrayLength(types);
      for (jsize k = 0; k < arity; ++k) {
        std::string type;
        if (!TypeName(env_->GetObjectArrayElement(types, k), &type)) return false;
        listed.parameters.push_back(std::move(type));
      }
      // The result type does not count. Subclasses are listed before their superclasses, so an
      // override keeps out the method it overrides, and a default method that a class implements
      // is not listed again.
      const bool known = std::any_of(methods->begin(), methods->end(), [&](const TbJavaMethod& m) {
        return m.name == listed.name && m.parameters == listed.parameters;
      });
      if (!known) methods->push_back(std::move(listed));
    }
    return true;
  }

  // The superclass of `cls` as a new local reference; null when it is
  // java.lang.Object (which is not listed) or none, or on an exception,
  // which stays pending.
  jclass Superclass(jclass cls) {
    auto parent = static_cast<jclass>(env_->CallObjectMethod(cls, superclass_));
    if (parent != nullptr && env_->IsSameObject(parent, object_class_)) {
      env_->DeleteLocalRef(parent);
      return nullptr;
    }
    return parent;
  }

 private:
  // Each takes over the local reference it is given, the result of the
  // call before: false when that call threw or gave null.
  bool Text(jobject string, std::string* text) {
    // Owned before the check, so that the reference is freed on the early return too.
    TbLocalRef<jobject> owned(env_, string);
    if (env_->ExceptionCheck() || !owned) return false;
    *text = HostText(env_, static_cast<jstring>(owned.get()));
    return true;
  }
  bool TypeName(jobject type, std::string* name) {
    TbLocalRef<jobject> owned(env_, type);
    if (env_->ExceptionCheck() || !owned) return false;
    // The simple name reads as in source: "byte[]" where getName would give "[B", and "String"
    // without its package.
    return Text(env_->CallObjectMethod(owned, simple_name_), name);
  }

  JNIEnv* env_;
  TbLocalRef<jclass> class_class_;
  TbLocalRef<jclass> method_class_;
  TbLocalRef<jclass> object_class_;
  // The ids stay null when their lookup fails, which is what ok() tests.
  jmethodID declared_methods_ = nullptr;
  jmethodID methods_ = nullptr;
  jmethodID superclass_ = nullptr;
  jmethodID simple_name_ = nullptr;
  jmethodID name_ = nullptr;
  jmethodID return_type_ = nullptr;
  jmethodID parameter_types_ = nullptr;
  jmethodID modifiers_ = nullptr;
  jmethodID synthetic_ = nullptr;
  jmethodID default_ = nullptr;
};

// What a missing method means for the service, when no near miss says more.
const char* Consequence(const TbWantedMethod& wanted) {
  if (wanted.name == "Init") return "the service cannot start";
  if (wanted.name == "Command") return "every command fails";
  if (wanted.name == "Exit") return "TB_EXIT_SERVICE fails, and the service stays loaded";
  // Reached for Render, the one other name that TbCheckServiceContract asks for.
  return "the class is no renderer";
}

}  // namespace

TbWantedMethod TbWantedRun(std::string_view name, bool boolean_result) {
  TbWantedMethod wanted;
  wanted.name.assign(name.data(), name.size());
  wanted.result = boolean_result ? "boolean" : "int";
  wanted.signature = boolean_result ? "()Z" : "()I";
  // An int result marks a direct run. Only main and Main stand in for each other; a different name
  // has to match as given.
  if (!boolean_result) {
    if (wanted.name == "main") wanted.alternative = "Main";
    if (wanted.name == "Main") wanted.alternative = "main";
    wanted.caller = "a direct run";
  } else if (wanted.name == "Init") {
    wanted.caller = "TB_INIT_SERVICE";
  } else if (wanted.name == "Exit") {
    wanted.caller = "TB_EXIT_SERVICE";
  } else {
    // Any boolean name other than Init and Exit counts as a command, not just Command.
    wanted.caller = "a command";
  }
  return wanted;
}

TbWantedMethod TbWantedRender() {
  TbWantedMethod wanted;
  wanted.name = "Render";
  wanted.result = "boolean";
  wanted.parameter = kRenderParameter;
  // JNI looks the method up by this signature, while `result` and `parameter` serve comparison and
  // messages; all three must describe the same method.
  wanted.signature = "(Lcom/ardenwick/tolbry/tbrend;)Z";
  // Makes TbFindMethod pass over a static Render, which NearMiss can then report as static.
  wanted.instance_only = true;
  wanted.caller = "a render";
  return wanted;
}

std::string TbDeclaration(const TbJavaMethod& method) {
  return method.result + " " + method.name + Parameters(method.parameters);
}

std::string TbDeclaration(const TbWantedMethod& wanted) {
  // For a direct run of main this gives "int main() or int Main()".
  std::string text = Signature(wanted, wanted.name);
  if (!wanted.alternative.empty()) text += " or " + Signature(wanted, wanted.alternative);
  return text;
}

std::vector<std::string> TbNearMisses(const TbWantedMethod& wanted,
                                      const std::vector<TbJavaMethod>& methods) {
  std::vector<std::string> near_misses;
  for (const TbJavaMethod& method : methods) {
    std::string near_miss = NearMiss(wanted, method);
    if (!near_miss.empty()) near_misses.push_back(std::move(near_miss));
  }
  return near_misses;
}

std::string TbMissingMethodReason(const std::string& class_name, const TbWantedMethod& wanted,
                                  const std::vector<std::string>& near_misses) {
  // For a class a.Svc with a misnamed init: "a.Svc has no method boolean Init(); there is boolean
  // init(), and names are case-sensitive".
  std::string reason = class_name + " has no method " + TbDeclaration(wanted);
  for (const std::string& near_miss : near_misses) reason += "; " + near_miss;
  return reason;
}

bool TbListMethods(JNIEnv* env, jclass cls, std::vector<TbJavaMethod>* methods) {
  TbLocalFrame frame(env, 16);
  bool listed = frame.ok();
  if (listed) {
    Reflection reflection(env);
    listed = reflection.ok();
    // The class and its superclasses, below java.lang.Object.
    jclass at = listed ? static_cast<jclass>(env->NewLocalRef(cls)) : nullptr;
    while (listed && at != nullptr) {
      listed = reflection.Add(at, false, methods);
      jclass parent = listed ? reflection.Superclass(at) : nullptr;
      // `at` began as a new reference to `cls`, so this never deletes the caller's own.
      env->DeleteLocalRef(at);
      at = parent;
      // Superclass returns null both at the top of the hierarchy and on an exception; only this
      // check tells them apart.
      listed = listed && !env->ExceptionCheck();
    }
    if (at != nullptr) env->DeleteLocalRef(at);
    // Comes last, so that Add finds a default method already listed if a class overrides it.
    if (listed) listed = reflection.Add(cls, true, methods);
  }
  // Callers learn of a failure by the result alone; what was listed until then stays in `methods`.
  TbClearException(env);
  // Reflection lists them in no fixed order.
  std::sort(methods->begin(), methods->end(), [](const TbJavaMethod& a, const TbJavaMethod& b) {
    return a.name != b.name ? a.name < b.name : a.parameters < b.parameters;
  });
  return listed;
}

bool TbFindMethod(JNIEnv* env, jclass cls, const TbWantedMethod& wanted, bool* is_static) {
  // The first hit decides: the name goes before the alternative, and under each an instance method
  // before a static one.
  for (const std::string* name : {&wanted.name, &wanted.alternative}) {
    if (name->empty()) continue;
    *is_static = false;
    // The lookup takes inherited methods too. It also initialises the class, so its static
    // initialisers may run here.
    if (env->GetMethodID(cls, name->c_str(), wanted.signature.c_str()) != nullptr) return true;
    // The failed lookup left an exception pending, which has to go before the next lookup.
    TbClearException(env);
    if (wanted.instance_only) continue;
    *is_static = true;
    if (env->GetStaticMethodID(cls, name->c_str(), wanted.signature.c_str()) != nullptr) {
      return true;
    }
    TbClearException(env);
  }
  *is_static = false;
  return false;
}

TbContract TbCheckServiceContract(JNIEnv* env, jclass cls, const std::string& class_name) {
  TbContract contract;
  // Taken by value because the elements of an initializer list are const, and moving from a
  // reference to one would copy. After the move only entry.wanted holds the method.
  for (TbWantedMethod wanted : {TbWantedRun("Init", true), TbWantedRun("Command", true),
                                TbWantedRun("Exit", true), TbWantedRender()}) {
    TbContract::Entry entry;
    entry.wanted = std::move(wanted);
    entry.found = TbFindMethod(env, cls, entry.wanted, &entry.is_static);
    contract.entries.push_back(std::move(entry));
  }
  const bool complete = std::all_of(contract.entries.begin(), contract.entries.end(),
                                    [](const TbContract::Entry& entry) { return entry.found; });
  // The listing serves only to word near misses, so a complete class is spared it.
  if (complete) return contract;
  std::vector<TbJavaMethod> methods;
  // A failed listing does not fail the check: the near misses then come from whatever was listed.
  TbListMethods(env, cls, &methods);
  for (TbContract::Entry& entry : contract.entries) {
    if (entry.found) continue;
    entry.near_misses = TbNearMisses(entry.wanted, methods);
    // A missing Command, Exit or Render breaks the contract only with a near miss; a missing Init
    // does so in any case. A class with boolean Init() and boolean comand() is thus faulted for
    // Command, but not for Exit or Render.
    if (entry.near_misses.empty() && entry.wanted.name != "Init") continue;
    if (!contract.broken.empty()) contract.broken += ". ";
    contract.broken += TbMissingMethodReason(class_name, entry.wanted, entry.near_misses);
  }
  return contract;
}

std::string TbContractReport(const TbContract& contract) {
  std::string report;
  for (const TbContract::Entry& entry : contract.entries) {
    // One line per entry, such as "boolean Exit(): none; TB_EXIT_SERVICE fails, and the service
    // stays loaded".
    report += TbDeclaration(entry.wanted) + ": ";
    if (entry.found) {
      report += entry.is_static ? "found, a static method" : "found, an instance method";
    } else if (entry.near_misses.empty()) {
      report += std::string("none; ") + Consequence(entry.wanted);
    } else {
      report += "missing";
      for (const std::string& near_miss : entry.near_misses) report += "; " + near_miss;
    }
    report += "\n";
  }
  return report;
}
