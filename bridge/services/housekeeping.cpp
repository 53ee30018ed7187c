#include "bridge/services/housekeeping.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"
#include "bridge/base/messages.h"
#include "bridge/services/heap_paths.h"

namespace {

constexpr char kLoaderClass[] = "com/ardenwick/tolbry/ServiceClassLoader";
constexpr char kHousekeepingClass[] = "com/ardenwick/tolbry/ServiceHousekeeping";
constexpr char kDriversClass[] = "com/ardenwick/tolbry/ServiceDrivers";
constexpr char kDriversFile[] = "com/ardenwick/tolbry/ServiceDrivers.class";

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct Helpers {
  jclass loader = nullptr;        // global reference, or null
  jclass housekeeping = nullptr;  // global reference, or null
  jmethodID leftovers = nullptr;
  jmethodID admitted = nullptr;
  jclass hooks_class = nullptr;  // java.lang.ApplicationShutdownHooks, or null
  jfieldID hooks = nullptr;
  bool check_leaks = false;
};
Helpers helpers;

// The class file of ServiceDrivers, read when a service first needs it (a
// jar's resource costs the first one the JDK's jar URL handling): empty
// without it. Set once while a VM runs, by whichever thread reads it first;
// freed by TbFreeJava.
std::atomic<std::vector<jbyte>*> drivers_class{nullptr};

// The natives of ServiceHousekeeping. They run on its late check's thread
// too, also while TbFreeJava runs: they use nothing of `helpers`.

// One line for the message channel.
void JNICALL Report(JNIEnv* env, jclass, jstring line) {
  try {
    std::string text = "*** " + HostText(env, line) + " ***\n";
    TbMessage(text.c_str());
  } catch (...) {
  }
}

// The path from a GC root to each referent of `references`.
jobjectArray JNICALL PathsFromRoots(JNIEnv* env, jclass, jobjectArray references, jint links) {
  try {
    const std::vector<std::string> paths =
        TbPathsFromRoots(env, references, links > 0 ? static_cast<size_t>(links) : 1);
    TbLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
    if (!string_class) return nullptr;
    jobjectArray result =
        env->NewObjectArray(static_cast<jsize>(paths.size()), string_class, nullptr);
    for (size_t i = 0; result != nullptr && i < paths.size(); ++i) {
      TbLocalRef<jstring> text(env, NewJavaString(env, paths[i]));
      if (!text) return nullptr;
      env->SetObjectArrayElement(result, static_cast<jsize>(i), text);
    }
    return result;
  } catch (...) {
    return nullptr;
  }
}

// A static field of a JDK class, private or not (JNI reads it), initialising
// the class; null when there is none. The caller owns the local reference.
jobject StaticObject(JNIEnv* env, const char* class_name, const char* field, const char* type) {
  TbLocalRef<jclass> cls(env, env->FindClass(class_name));
  jfieldID id = cls ? env->GetStaticFieldID(cls, field, type) : nullptr;
  jobject value = id != nullptr ? env->GetStaticObjectField(cls, id) : nullptr;
  env->ExceptionClear();
  return value;
}

// The VM's trusted lookup, through which the housekeeping reaches the JDK's
// internals; null when it has none. The caller owns the local reference.
jobject TrustedLookup(JNIEnv* env) {
  return StaticObject(env, "java/lang/invoke/MethodHandles$Lookup", "IMPL_LOOKUP",
                      "Ljava/lang/invoke/MethodHandles$Lookup;");
}

jclass GlobalClass(JNIEnv* env, const char* name) {
  TbLocalRef<jclass> cls(env, env->FindClass(name));
  if (!cls) {
    env->ExceptionClear();
    return nullptr;
  }
  return static_cast<jclass>(TbNewGlobalRef(env, cls));
}

// The bytes of a class file on the VM's class path, read through the system
// class loader; empty when there is none.
std::vector<jbyte> ClassFile(JNIEnv* env, const char* path) {
  std::vector<jbyte> bytes;
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    env->ExceptionClear();
    return bytes;
  }
  jclass loader_class = env->FindClass("java/lang/ClassLoader");
  jclass stream_class = env->FindClass("java/io/InputStream");
  if (loader_class == nullptr || stream_class == nullptr) {
    env->ExceptionClear();
    return bytes;
  }
  jmethodID open = env->GetStaticMethodID(loader_class, "getSystemResourceAsStream",
                                          "(Ljava/lang/String;)Ljava/io/InputStream;");
  jmethodID read_all = env->GetMethodID(stream_class, "readAllBytes", "()[B");
  jmethodID close = env->GetMethodID(stream_class, "close", "()V");
  jstring name = NewJavaString(env, path);
  if (open == nullptr || read_all == nullptr || close == nullptr || name == nullptr) {
    env->ExceptionClear();
    return bytes;
  }
  jobject stream = env->CallStaticObjectMethod(loader_class, open, name);
  if (env->ExceptionCheck() || stream == nullptr) {
    env->ExceptionClear();
    return bytes;
  }
  auto content = static_cast<jbyteArray>(env->CallObjectMethod(stream, read_all));
  if (!env->ExceptionCheck() && content != nullptr) {
    bytes.resize(static_cast<size_t>(env->GetArrayLength(content)));
    env->GetByteArrayRegion(content, 0, static_cast<jsize>(bytes.size()), bytes.data());
  }
  env->ExceptionClear();
  env->CallVoidMethod(stream, close);
  env->ExceptionClear();
  return bytes;
}

// The class file of ServiceDrivers (drivers_class), read now if it was not.
// REQUIRES: the thread is attached; no exception is pending.
const std::vector<jbyte>& DriversClassFile(JNIEnv* env) {
  if (const std::vector<jbyte>* known = drivers_class.load(std::memory_order_acquire)) return *known;
  // Two threads may both read it; the first to publish it wins.
  std::unique_ptr<std::vector<jbyte>> read(new std::vector<jbyte>(ClassFile(env, kDriversFile)));
  std::vector<jbyte>* expected = nullptr;
  if (drivers_class.compare_exchange_strong(expected, read.get(), std::memory_order_acq_rel)) {
    return *read.release();
  }
  return *expected;
}

// The class `name` (dotted) as `loader` has loaded it, by itself or as the
// loader that asked its parent, or null. The caller owns the local reference;
// no exception is left pending.
jclass FindLoaded(JNIEnv* env, jobject loader, const char* name) {
  TbLocalRef<jclass> loader_class(env, env->GetObjectClass(loader));
  jmethodID find =
      env->GetMethodID(loader_class, "findLoadedClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  TbLocalRef<jstring> text(env, NewJavaString(env, name));
  jclass found = nullptr;
  if (find != nullptr && text) found = static_cast<jclass>(env->CallObjectMethod(loader, find, text.get()));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return found;
}

// ServiceDrivers as `loader` has it, defined there first when it has not
// (once per loader: a second definition would fail and still count a loaded
// class). Null when it cannot be had; the caller owns the local reference;
// no exception is left pending.
jclass DefineDrivers(JNIEnv* env, jobject loader) {
  const std::vector<jbyte>& drivers = DriversClassFile(env);
  if (drivers.empty()) return nullptr;
  if (jclass found = FindLoaded(env, loader, "com.ardenwick.tolbry.ServiceDrivers")) return found;
  jclass cls = env->DefineClass(kDriversClass, loader, drivers.data(),
                                static_cast<jsize>(drivers.size()));
  if (cls == nullptr) env->ExceptionClear();
  return cls;
}

void ReportLine(const std::string& label, const std::string& finding) {
  const std::string text = "*** " + label + " left behind: " + finding + " ***\n";
  TbMessage(text.c_str());
}

}  // namespace

void LoadHousekeeping(JNIEnv* env, bool check_leaks) {
  helpers = Helpers();
  helpers.check_leaks = check_leaks;
  helpers.loader = GlobalClass(env, kLoaderClass);
  helpers.housekeeping = GlobalClass(env, kHousekeepingClass);
  if (helpers.housekeeping != nullptr) {
    helpers.leftovers = env->GetStaticMethodID(
        helpers.housekeeping, "leftovers",
        "([Ljava/lang/ClassLoader;[Ljava/lang/String;Ljava/util/Map;Ljava/lang/Object;Z)[[Ljava/lang/String;");
    helpers.admitted = env->GetStaticMethodID(helpers.housekeeping, "admitted",
                                              "(Ljava/lang/ClassLoader;Ljava/lang/String;)V");
    jmethodID trust = env->GetStaticMethodID(helpers.housekeeping, "trust",
                                             "(Ljava/lang/invoke/MethodHandles$Lookup;)V");
    const JNINativeMethod natives[] = {
        {const_cast<char*>("report"), const_cast<char*>("(Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&Report)},
        {const_cast<char*>("pathsFromRoots"),
         const_cast<char*>("([Ljava/lang/Object;I)[Ljava/lang/String;"),
         reinterpret_cast<void*>(&PathsFromRoots)},
    };
    if (helpers.leftovers == nullptr || helpers.admitted == nullptr || trust == nullptr ||
        env->RegisterNatives(helpers.housekeeping, natives, 2) != 0) {
      env->ExceptionClear();
      helpers.leftovers = nullptr;
      helpers.admitted = nullptr;
    } else {
      TbLocalRef<jobject> trusted(env, TrustedLookup(env));
      env->CallStaticVoidMethod(helpers.housekeeping, trust, trusted.get());
      env->ExceptionClear();
    }
  }
  // The VM's list of shutdown hooks is private to java.base; JNI reads it.
  helpers.hooks_class = GlobalClass(env, "java/lang/ApplicationShutdownHooks");
  if (helpers.hooks_class != nullptr) {
    helpers.hooks = env->GetStaticFieldID(helpers.hooks_class, "hooks", "Ljava/util/IdentityHashMap;");
    if (helpers.hooks == nullptr) env->ExceptionClear();
  }
}

void FreeHousekeeping(JNIEnv* env) {
  if (env != nullptr) {
    TbDeleteGlobalRef(env, helpers.loader);
    TbDeleteGlobalRef(env, helpers.housekeeping);
    TbDeleteGlobalRef(env, helpers.hooks_class);
  }
  helpers = Helpers();
  delete drivers_class.exchange(nullptr, std::memory_order_acq_rel);
}

jclass TbServiceLoaderClass(JNIEnv* env) {
  if (helpers.loader != nullptr) return static_cast<jclass>(env->NewLocalRef(helpers.loader));
  return env->FindClass("java/net/URLClassLoader");
}

void TbLoadServiceDrivers(JNIEnv* env, jobject loader) {
  // Only jars that declare drivers are worth the helper class.
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    env->ExceptionClear();
    return;
  }
  jclass loader_class = env->GetObjectClass(loader);
  jmethodID find = env->GetMethodID(loader_class, "findResource", "(Ljava/lang/String;)Ljava/net/URL;");
  jstring declared = NewJavaString(env, "META-INF/services/java.sql.Driver");
  if (find == nullptr || declared == nullptr) {
    env->ExceptionClear();
    return;
  }
  jobject url = env->CallObjectMethod(loader, find, declared);
  if (env->ExceptionCheck() || url == nullptr) {
    env->ExceptionClear();
    return;
  }
  jclass drivers = DefineDrivers(env, loader);
  if (drivers == nullptr) return;
  jmethodID load = env->GetStaticMethodID(drivers, "load", "()I");
  if (load != nullptr) env->CallStaticIntMethod(drivers, load);
  env->ExceptionClear();
}

void TbAdmitService(JNIEnv* env, jobject loader, const std::string& name) {
  TbLoadServiceDrivers(env, loader);
  if (helpers.admitted == nullptr) return;
  TbLocalRef<jstring> text(env, NewJavaString(env, name));
  if (!text) {
    env->ExceptionClear();
    return;
  }
  env->CallStaticVoidMethod(helpers.housekeeping, helpers.admitted, loader, text.get());
  env->ExceptionClear();
}

void TbReportServiceLeftovers(JNIEnv* env, jobject loader, const std::string& label) {
  TbReportServicesLeftovers(env, {TbLeftoverCheck{loader, label}});
}

namespace {

// Deregisters the drivers that the service's loader registered: a driver
// that stays registered keeps the loader alive.
void UnloadDrivers(JNIEnv* env, const TbLeftoverCheck& service) {
  TbLocalFrame frame(env, 8);
  if (!frame.ok()) {
    env->ExceptionClear();
    return;
  }
  // A driver of the service's loader implements java.sql.Driver, which the
  // VM then has resolved through that loader: without it there is nothing
  // to deregister, and no helper is defined for nothing.
  if (FindLoaded(env, service.loader, "java.sql.Driver") == nullptr) return;
  jclass drivers = DefineDrivers(env, service.loader);
  if (drivers == nullptr) return;
  jmethodID unload = env->GetStaticMethodID(drivers, "unload", "()[Ljava/lang/String;");
  auto left = unload != nullptr
                  ? static_cast<jobjectArray>(env->CallStaticObjectMethod(drivers, unload))
                  : nullptr;
  if (!env->ExceptionCheck() && left != nullptr) {
    for (jsize i = 0, n = env->GetArrayLength(left); i < n; ++i) {
      TbLocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(left, i)));
      ReportLine(service.label, "the JDBC driver " + HostText(env, name) + " stays registered");
    }
  }
  env->ExceptionClear();
}

}  // namespace

void TbReportServicesLeftovers(JNIEnv* env, const std::vector<TbLeftoverCheck>& services) {
  if (services.empty()) return;
  for (const TbLeftoverCheck& service : services) UnloadDrivers(env, service);
  if (helpers.leftovers == nullptr) return;
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) {
    env->ExceptionClear();
    return;
  }
  TbLocalRef<jclass> loader_class(env, env->FindClass("java/lang/ClassLoader"));
  TbLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  const jsize count = static_cast<jsize>(services.size());
  TbLocalRef<jobjectArray> loaders(
      env, loader_class ? env->NewObjectArray(count, loader_class, nullptr) : nullptr);
  TbLocalRef<jobjectArray> labels(
      env, string_class && loaders ? env->NewObjectArray(count, string_class, nullptr) : nullptr);
  if (!labels) {
    env->ExceptionClear();
    return;
  }
  for (jsize i = 0; i < count; ++i) {
    env->SetObjectArrayElement(loaders, i, services[static_cast<size_t>(i)].loader);
    TbLocalRef<jstring> label(env, NewJavaString(env, services[static_cast<size_t>(i)].label));
    if (!label) {
      env->ExceptionClear();
      return;
    }
    env->SetObjectArrayElement(labels, i, label);
  }
  jobject hooks = nullptr;
  if (helpers.hooks != nullptr) hooks = env->GetStaticObjectField(helpers.hooks_class, helpers.hooks);
  auto found = static_cast<jobjectArray>(env->CallStaticObjectMethod(
      helpers.housekeeping, helpers.leftovers, loaders.get(), labels.get(), hooks, helpers.hooks_class,
      static_cast<jboolean>(helpers.check_leaks)));
  if (!env->ExceptionCheck() && found != nullptr) {
    const jsize reported = std::min<jsize>(env->GetArrayLength(found), count);
    for (jsize i = 0; i < reported; ++i) {
      TbLocalRef<jobjectArray> lines(env, static_cast<jobjectArray>(env->GetObjectArrayElement(found, i)));
      if (!lines) continue;
      for (jsize j = 0, n = env->GetArrayLength(lines); j < n; ++j) {
        TbLocalRef<jstring> line(env, static_cast<jstring>(env->GetObjectArrayElement(lines, j)));
        ReportLine(services[static_cast<size_t>(i)].label, HostText(env, line));
      }
    }
  }
  env->ExceptionClear();
}

void TbCloseLoader(JNIEnv* env, jobject loader) {
  TbLocalRef<jclass> cls(env, env->GetObjectClass(loader));
  jmethodID close = env->GetMethodID(cls, "close", "()V");
  if (close != nullptr) env->CallVoidMethod(loader, close);
  TbClearException(env);
}
