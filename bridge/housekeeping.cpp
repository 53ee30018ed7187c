/*
 * Looks after what a service's class loader brings in and leaves behind: it supplies the loader's
 * class, has the JDBC drivers loaded that the service's jar declares, and later writes a line to
 * the message channel for each leftover found. LoadHousekeeping fills the shared `helpers`, which
 * the other functions only read until FreeHousekeeping. A helper may be missing; its step is then
 * left out, or a plain JDK class stands in. Java exceptions in the driver and leftover steps are
 * cleared, so they do not reach the caller.
 */
#include "bridge/housekeeping.h"

#include <vector>

#include "bridge/java_text.h"
#include "bridge/jni_refs.h"
#include "bridge/messages.h"

namespace {

constexpr char kLoaderClass[] = "com/ardenwick/tolbry/ServiceClassLoader";
constexpr char kHousekeepingClass[] = "com/ardenwick/tolbry/ServiceHousekeeping";
constexpr char kDriversClass[] = "com/ardenwick/tolbry/ServiceDrivers";
// Read as bytes and not through FindClass, since each service's loader needs a ServiceDrivers of
// its own.
constexpr char kDriversFile[] = "com/ardenwick/tolbry/ServiceDrivers.class";

// Written by TbInitJava and TbFreeJava only, which overlap nothing else.
struct Helpers {
  jclass loader = nullptr;        // global reference, or null
  jclass housekeeping = nullptr;  // global reference, or null
  // Null unless the whole Java side was set up; TbReportServiceLeftovers tests this one for
  // `watch` as well.
  jmethodID leftovers = nullptr;
  jmethodID watch = nullptr;
  jclass hooks_class = nullptr;  // java.lang.ApplicationShutdownHooks, or null
  jfieldID hooks = nullptr;
  std::vector<jbyte> drivers;  // the class file of ServiceDrivers; empty without it
  bool check_leaks = false;
};
Helpers helpers;

// The native of ServiceHousekeeping: one line for the message channel.
void JNICALL Report(JNIEnv* env, jclass, jstring line) {
  // A C++ exception must not unwind into the Java frames that called this native, so a line that
  // cannot be built, for want of memory say, is dropped.
  try {
    std::string text = "*** " + HostText(env, line) + " ***\n";
    TbMessage(text.c_str());
  } catch (...) {
  }
}

// A missing class is an ordinary case here: the exception is cleared and null says it. The result
// is global because the local reference from FindClass does not outlive the native call.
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
  // A resource that does not exist gives a null stream without any exception, so both are tested.
  if (env->ExceptionCheck() || stream == nullptr) {
    env->ExceptionClear();
    return bytes;
  }
  auto content = static_cast<jbyteArray>(env->CallObjectMethod(stream, read_all));
  if (!env->ExceptionCheck() && content != nullptr) {
    bytes.resize(static_cast<size_t>(env->GetArrayLength(content)));
    env->GetByteArrayRegion(content, 0, static_cast<jsize>(bytes.size()), bytes.data());
  }
  // An exception of the read must be gone before close is called. Bytes copied already are kept
  // even if close throws in turn.
  env->ExceptionClear();
  env->CallVoidMethod(stream, close);
  env->ExceptionClear();
  return bytes;
}

// ServiceDrivers defined in `loader`, or null when it cannot be (the caller
// owns the local reference; no exception is left pending).
jclass DefineDrivers(JNIEnv* env, jobject loader) {
  if (helpers.drivers.empty()) return nullptr;
  // The class has to live in the service's own loader: DriverManager shows a caller only the
  // drivers that the caller's class loader can reach.
  jclass cls = env->DefineClass(kDriversClass, loader, helpers.drivers.data(),
                                static_cast<jsize>(helpers.drivers.size()));
  if (cls == nullptr) {
    // Defined once already in this loader: take that one.
    env->ExceptionClear();
    TbLocalRef<jclass> loader_class(env, env->GetObjectClass(loader));
    // findLoadedClass is protected in ClassLoader, but JNI does not check access. When
    // TbLoadServiceDrivers has defined the class, TbReportServiceLeftovers comes this way: its
    // DefineClass fails and the first class is found here.
    jmethodID find = env->GetMethodID(loader_class, "findLoadedClass",
                                      "(Ljava/lang/String;)Ljava/lang/Class;");
    // findLoadedClass takes the name with dots, where DefineClass takes it with slashes.
    TbLocalRef<jstring> name(env, NewJavaString(env, "com.ardenwick.tolbry.ServiceDrivers"));
    if (find != nullptr && name) {
      cls = static_cast<jclass>(env->CallObjectMethod(loader, find, name.get()));
    }
    env->ExceptionClear();
  }
  return cls;
}

// With the label "svc" and the finding "the JDBC driver a.B stays registered" the channel gets
// "*** svc left behind: the JDBC driver a.B stays registered ***" and a line end.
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
    helpers.leftovers =
        env->GetStaticMethodID(helpers.housekeeping, "leftovers",
                               "(Ljava/lang/ClassLoader;Ljava/util/Map;Ljava/lang/Object;)[Ljava/lang/String;");
    helpers.watch = env->GetStaticMethodID(helpers.housekeeping, "watch",
                                           "(Ljava/lang/ClassLoader;Ljava/lang/String;)V");
    const JNINativeMethod report = {const_cast<char*>("report"),
                                    const_cast<char*>("(Ljava/lang/String;)V"),
                                    reinterpret_cast<void*>(&Report)};
    // All or nothing: without its native, `report` would throw an UnsatisfiedLinkError when Java
    // called it. Nulling both IDs turns the step off, while the class reference stays for
    // FreeHousekeeping to delete.
    if (helpers.leftovers == nullptr || helpers.watch == nullptr ||
        env->RegisterNatives(helpers.housekeeping, &report, 1) != 0) {
      env->ExceptionClear();
      helpers.leftovers = nullptr;
      helpers.watch = nullptr;
    }
  }
  // The VM's list of shutdown hooks is private to java.base; JNI reads it.
  helpers.hooks_class = GlobalClass(env, "java/lang/ApplicationShutdownHooks");
  if (helpers.hooks_class != nullptr) {
    helpers.hooks = env->GetStaticFieldID(helpers.hooks_class, "hooks", "Ljava/util/IdentityHashMap;");
    // Without the field the search for leftovers still runs, with a null map.
    if (helpers.hooks == nullptr) env->ExceptionClear();
  }
  // Read once and kept, as the same bytes are defined anew in one service loader after another.
  helpers.drivers = ClassFile(env, kDriversFile);
}

void FreeHousekeeping(JNIEnv* env) {
  if (env != nullptr) {
    TbDeleteGlobalRef(env, helpers.loader);
    TbDeleteGlobalRef(env, helpers.housekeeping);
    TbDeleteGlobalRef(env, helpers.hooks_class);
  }
  helpers = Helpers();
}

// Both ways give a local reference, so the caller can treat the result alike whichever class it
// got.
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
  // findResource of a URLClassLoader looks in the loader's own jars and does not ask the parent,
  // so a driver declared on the VM's class path does not count here.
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
  // The returned number is not used, and an exception from loading a driver is dropped below, so
  // it does not stop the service.
  if (load != nullptr) env->CallStaticIntMethod(drivers, load);
  env->ExceptionClear();
}

void TbReportServiceLeftovers(JNIEnv* env, jobject loader, const std::string& label) {
  TbLocalFrame frame(env, 16);
  if (!frame.ok()) {
    env->ExceptionClear();
    return;
  }
  // Drivers first: a driver that stays registered keeps the loader alive.
  if (jclass drivers = DefineDrivers(env, loader)) {
    // A service whose jar declares no driver gets the class only now, from DefineDrivers, so the
    // unload step runs for it too.
    jmethodID unload = env->GetStaticMethodID(drivers, "unload", "()[Ljava/lang/String;");
    auto left = unload != nullptr
                    ? static_cast<jobjectArray>(env->CallStaticObjectMethod(drivers, unload))
                    : nullptr;
    if (!env->ExceptionCheck() && left != nullptr) {
      for (jsize i = 0, n = env->GetArrayLength(left); i < n; ++i) {
        // Released on each pass, so that a long list does not outgrow the frame's 16 references.
        TbLocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(left, i)));
        ReportLine(label, "the JDBC driver " + HostText(env, name) + " stays registered");
      }
    }
    // A failed unload costs only its own lines; its exception must go before the JNI calls below.
    env->ExceptionClear();
  }
  if (helpers.leftovers == nullptr) return;
  jobject hooks = nullptr;
  if (helpers.hooks != nullptr) hooks = env->GetStaticObjectField(helpers.hooks_class, helpers.hooks);
  // The JDK changes the map of hooks under the lock of its class, and that class goes along as the
  // third argument.
  auto found = static_cast<jobjectArray>(env->CallStaticObjectMethod(
      helpers.housekeeping, helpers.leftovers, loader, hooks, helpers.hooks_class));
  if (!env->ExceptionCheck() && found != nullptr) {
    for (jsize i = 0, n = env->GetArrayLength(found); i < n; ++i) {
      TbLocalRef<jstring> line(env, static_cast<jstring>(env->GetObjectArrayElement(found, i)));
      ReportLine(label, HostText(env, line));
    }
  }
  // Clears the way for NewJavaString and `watch`, which run even when the search above threw.
  env->ExceptionClear();
  if (helpers.check_leaks) {
    jstring text = NewJavaString(env, label);
    if (text != nullptr) env->CallStaticVoidMethod(helpers.housekeeping, helpers.watch, loader, text);
    env->ExceptionClear();
  }
}
