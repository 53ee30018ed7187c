/*
 * Measures a running Java VM and its process through JNI and /proc: loaded classes, live service
 * loaders, open descriptors. The two VM queries share one path: ScopedEnv gets a JNIEnv for the
 * calling thread, CollectGarbage runs System.gc() (optional for the class count), and then the
 * class loading bean or the heap histogram is asked. A Java exception is cleared where it is
 * noticed, and the failure goes back as false, "" or -1. The helpers must run within the
 * ScopedEnv's life, since their JNIEnv and local references hold only while the thread is
 * attached.
 */
#include "host/java_probe.h"

#include <dirent.h>

#include <sstream>
#include <string>

namespace tbhost {

namespace {

// The calling thread's JNI environment for one scope: attached for it when
// it was not attached, and then detached at the end.
class ScopedEnv {
 public:
  explicit ScopedEnv(JavaVM* vm) : vm_(vm) {
    void* env = nullptr;
    const jint got = vm->GetEnv(&env, JNI_VERSION_1_6);
    if (got == JNI_EDETACHED) {
      if (vm->AttachCurrentThread(&env, nullptr) != JNI_OK) return;
      attached_ = true;
    } else if (got != JNI_OK) {
      // Any other answer, such as an unsupported JNI version, leaves env_ null, which callers must
      // check through get().
      return;
    }
    env_ = static_cast<JNIEnv*>(env);
  }
  ~ScopedEnv() {
    // Only an attachment made here is undone. A thread that came in attached may have Java frames
    // below this call and must stay attached.
    if (attached_) vm_->DetachCurrentThread();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  JNIEnv* get() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Owns one JNI local reference.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    // On a native thread that stays attached, no return to Java frees local references, so without
    // this they would pile up from call to call.
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  T ref_;
};

// True when the last call threw; the exception is cleared.
bool Threw(JNIEnv* env) {
  // Most JNI functions may not be called while an exception is pending, so callers check here
  // before they go on to the next call.
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// For a failed lookup: clears what it threw. Returns `failure`.
template <typename T>
T Failed(JNIEnv* env, T failure) {
  Threw(env);
  return failure;
}

bool CollectGarbage(JNIEnv* env) {
  LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
  if (!system) return Failed(env, false);
  const jmethodID gc = env->GetStaticMethodID(system.get(), "gc", "()V");
  if (gc == nullptr) return Failed(env, false);
  // An object with a finalizer survives the collection that finds it unreachable; a later one can
  // free it at the earliest, hence the second round.
  for (int round = 0; round < 2; ++round) {
    env->CallStaticVoidMethod(system.get(), gc);
    if (Threw(env)) return false;
  }
  return true;
}

// Asks the platform's ClassLoadingMXBean. A count is never negative, so -1 stays free to mean
// failure.
long LoadedClassCount(JNIEnv* env) {
  LocalRef<jclass> factory(env, env->FindClass("java/lang/management/ManagementFactory"));
  if (!factory) return Failed(env, -1L);
  const jmethodID get_bean = env->GetStaticMethodID(
      factory.get(), "getClassLoadingMXBean", "()Ljava/lang/management/ClassLoadingMXBean;");
  if (get_bean == nullptr) return Failed(env, -1L);
  LocalRef<jobject> bean(env, env->CallStaticObjectMethod(factory.get(), get_bean));
  // Threw comes first so that a pending exception is cleared even when the bean is null.
  if (Threw(env) || !bean) return -1;
  // The method is looked up on the interface, not on the bean's own class; the ID works for
  // whatever class implements it.
  LocalRef<jclass> bean_class(env, env->FindClass("java/lang/management/ClassLoadingMXBean"));
  if (!bean_class) return Failed(env, -1L);
  const jmethodID count = env->GetMethodID(bean_class.get(), "getLoadedClassCount", "()I");
  if (count == nullptr) return Failed(env, -1L);
  const jint loaded = env->CallIntMethod(bean.get(), count);
  if (Threw(env)) return -1;
  return loaded;
}

// The VM's heap histogram (the diagnostic command GC.class_histogram, through
// the platform MBean server), which collects first; "" when it cannot be had.
std::string HeapHistogram(JNIEnv* env) {
  LocalRef<jclass> factory(env, env->FindClass("java/lang/management/ManagementFactory"));
  if (!factory) return Failed(env, std::string());
  const jmethodID get_server = env->GetStaticMethodID(factory.get(), "getPlatformMBeanServer",
                                                      "()Ljavax/management/MBeanServer;");
  if (get_server == nullptr) return Failed(env, std::string());
  LocalRef<jobject> server(env, env->CallStaticObjectMethod(factory.get(), get_server));
  if (Threw(env) || !server) return std::string();

  LocalRef<jclass> name_class(env, env->FindClass("javax/management/ObjectName"));
  if (!name_class) return Failed(env, std::string());
  const jmethodID make_name = env->GetMethodID(name_class.get(), "<init>", "(Ljava/lang/String;)V");
  LocalRef<jstring> name_text(env, env->NewStringUTF("com.sun.management:type=DiagnosticCommand"));
  if (make_name == nullptr || !name_text) return Failed(env, std::string());
  LocalRef<jobject> name(env, env->NewObject(name_class.get(), make_name, name_text.get()));
  if (Threw(env) || !name) return std::string();

  // invoke(name, "gcClassHistogram", {new String[0]}, {"[Ljava.lang.String;"})
  LocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  LocalRef<jclass> object_class(env, env->FindClass("java/lang/Object"));
  if (!string_class || !object_class) return Failed(env, std::string());
  // The operation takes one argument, a String[]. It is passed empty, as the single element of the
  // Object[] that invoke expects.
  LocalRef<jobjectArray> no_arguments(env, env->NewObjectArray(0, string_class.get(), nullptr));
  LocalRef<jobjectArray> parameters(env,
                                    env->NewObjectArray(1, object_class.get(), no_arguments.get()));
  LocalRef<jstring> parameter_type(env, env->NewStringUTF("[Ljava.lang.String;"));
  // A null initial element would still give a valid array, one holding null, so a failed
  // parameter_type has to be caught before the call.
  LocalRef<jobjectArray> signature(
      env, parameter_type ? env->NewObjectArray(1, string_class.get(), parameter_type.get())
                          : nullptr);
  LocalRef<jstring> operation(env, env->NewStringUTF("gcClassHistogram"));
  if (!no_arguments || !parameters || !signature || !operation) return Failed(env, std::string());
  // MBeanServer inherits invoke from MBeanServerConnection, so an ID taken from there works on
  // `server`.
  LocalRef<jclass> server_class(env, env->FindClass("javax/management/MBeanServerConnection"));
  if (!server_class) return Failed(env, std::string());
  const jmethodID invoke = env->GetMethodID(
      server_class.get(), "invoke",
      "(Ljavax/management/ObjectName;Ljava/lang/String;[Ljava/lang/Object;[Ljava/lang/String;)"
      "Ljava/lang/Object;");
  if (invoke == nullptr) return Failed(env, std::string());
  LocalRef<jobject> result(env, env->CallObjectMethod(server.get(), invoke, name.get(),
                                                      operation.get(), parameters.get(),
                                                      signature.get()));
  // The order matters: the exception is cleared first, and the type is checked before the cast to
  // jstring below, which checks nothing itself.
  if (Threw(env) || !result || !env->IsInstanceOf(result.get(), string_class.get())) {
    return std::string();
  }
  const auto text = static_cast<jstring>(result.get());
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return Failed(env, std::string());
  // Copied before the release, after which `chars` must not be read.
  std::string histogram(chars);
  env->ReleaseStringUTFChars(text, chars);
  return histogram;
}

// The number of instances of `class_name` (its binary name) in a histogram
// as GC.class_histogram prints it ("   7:   12   384  pkg.Name (module)"
// under a header line); 0 when the class has no line, -1 when `histogram`
// has no table.
long InstancesInHistogram(const std::string& histogram, const char* class_name) {
  // The column header tells a real table from the "" of a failed HeapHistogram, so a failure
  // becomes -1 and not a count of 0.
  if (histogram.find("#instances") == std::string::npos) return -1;
  std::istringstream lines(histogram);
  long total = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string rank, name;
    long instances = 0, bytes = 0;
    // The example line gives rank "7:", instances 12, bytes 384 and name "pkg.Name"; the module is
    // left unread. The header line fails because "#instances" is no number, and a totals line
    // because it has no name. rank.back() is reached only after all four fields were read, so rank
    // is not empty.
    if (!(fields >> rank >> instances >> bytes >> name) || rank.back() != ':') continue;
    // A class of the same name from another loader has a line of its own.
    if (name == class_name) total += instances;
  }
  return total;
}

}  // namespace

long LoadedClasses(JavaVM* vm, bool collect) {
  if (vm == nullptr) return -1;
  ScopedEnv env(vm);
  if (env.get() == nullptr) return -1;
  // A failed collection ends the call: a count that still includes garbage would look like a valid
  // answer.
  if (collect && !CollectGarbage(env.get())) return -1;
  return LoadedClassCount(env.get());
}

// Zero means that the histogram was read and names no such loader; -1 means that some step failed.
// Loaders that share the class name are added up over their lines.
long LiveServiceLoaders(JavaVM* vm) {
  if (vm == nullptr) return -1;
  ScopedEnv env(vm);
  if (env.get() == nullptr) return -1;
  // The collections first let objects that wait for their finalizers go.
  if (!CollectGarbage(env.get())) return -1;
  return InstancesInHistogram(HeapHistogram(env.get()), kServiceLoaderClass);
}

// With descriptors 0, 1 and 2 open, opendir adds a fourth; the loop counts 4 entries and the
// result is 3.
long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of `dir` itself
}

}  // namespace tbhost
