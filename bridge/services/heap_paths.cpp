#include "bridge/services/heap_paths.h"

#include <jvmti.h>

#include <atomic>
#include <climits>
#include <new>
#include <unordered_map>
#include <utility>

#include "bridge/base/java_text.h"
#include "bridge/base/jni_refs.h"

namespace {

constexpr int kUnreached = INT_MAX;
// What a link through a Reference's referent costs, so that any strong path
// is shorter than every path through such a link.
constexpr int kReferentLink = 1 << 20;
// What a root that is a method's local variable costs: a path from a root
// that stays (a thread, a class's static field, a JNI global reference) is
// the better answer unless it is much longer, as a local goes when its
// method returns.
constexpr int kLocalRoot = 16;
// Walks of the heap at most for one question.
constexpr int kWalks = 3;

// One object of the walk, by its tag (its index + 1): the link through which
// the shortest path found so far reaches it.
struct Node {
  jlong parent = 0;  // the referrer's tag; 0 for a root
  int depth = kUnreached;
  jint kind = 0;       // jvmtiHeapReferenceKind of the link
  jint index = 0;      // field or array index; for a stack root, its entry in roots
  jlong class_tag = 0; // the tag of the object's class; 0 when unknown
};

struct StackRoot {
  jlong thread_tag;
  jmethodID method;
};

// What the walk's callback writes (on the VM's thread, while the calling
// thread waits for the walk) and the rendering reads afterwards. The VM
// orders the two threads with its own locks; `handed_over` makes that order
// explicit to tools that do not see inside the VM: the caller stores it
// (release) before each walk and the callback loads it (acquire) on entry,
// the callback stores it on exit and the caller loads it after the walk.
// The walk goes on only through links from objects that a path reaches
// already, so each object it visits has a path: through strong links only,
// or, when `follow_referents`, through the referents of references too.
struct Walk {
  std::vector<Node> nodes;
  std::vector<jint> referent_index;  // by class tag: Reference.referent's index, or -1
  std::vector<StackRoot> stack_roots;
  jlong ignored_first = 0;  // tags of the caller's own references, whose
  jlong ignored_last = -1;  // referents are the question, not an answer
  bool follow_referents = false;
  bool improved = false;  // whether the walk shortened a path found before
  bool failed = false;
  std::atomic<int> handed_over{0};
};

// Runs one walk of the heap over `walk`.
bool FollowAll(jvmtiEnv* jvmti, const jvmtiHeapCallbacks& callbacks, Walk* walk) {
  walk->handed_over.store(1, std::memory_order_release);
  const jvmtiError walked = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, walk);
  walk->handed_over.load(std::memory_order_acquire);
  return walked == JVMTI_ERROR_NONE && !walk->failed;
}

// Notes the link that the walk reports, when it makes a shorter path; what
// the walk is to do next (JVMTI_VISIT_OBJECTS or not).
jint Follow(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong class_tag,
            jlong referrer_class_tag, jlong* tag_ptr, jlong* referrer_tag_ptr, Walk& walk) {
  try {
    if (*tag_ptr == 0) {
      walk.nodes.emplace_back();
      *tag_ptr = static_cast<jlong>(walk.nodes.size());
    }
    int depth = kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL || kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL
                    ? kLocalRoot
                    : 1;
    jlong parent = 0;
    jint index = 0;
    if (referrer_tag_ptr != nullptr) {
      parent = *referrer_tag_ptr;
      if (parent <= 0 || parent > static_cast<jlong>(walk.nodes.size())) return 0;
      if (parent >= walk.ignored_first && parent <= walk.ignored_last) return 0;
      const int from = walk.nodes[static_cast<size_t>(parent - 1)].depth;
      if (from == kUnreached) return 0;
      int cost = 1;
      if (kind == JVMTI_HEAP_REFERENCE_FIELD || kind == JVMTI_HEAP_REFERENCE_STATIC_FIELD) {
        index = info->field.index;
        if (kind == JVMTI_HEAP_REFERENCE_FIELD && referrer_class_tag > 0 &&
            referrer_class_tag <= static_cast<jlong>(walk.referent_index.size()) &&
            walk.referent_index[static_cast<size_t>(referrer_class_tag - 1)] == index) {
          if (!walk.follow_referents) return 0;
          cost = kReferentLink;
        }
      } else if (kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT) {
        index = info->array.index;
      } else if (kind == JVMTI_HEAP_REFERENCE_CONSTANT_POOL) {
        index = info->constant_pool.index;
      }
      depth = from >= kUnreached - cost ? kUnreached - 1 : from + cost;
    }
    Node& node = walk.nodes[static_cast<size_t>(*tag_ptr - 1)];
    if (class_tag != 0) node.class_tag = class_tag;
    if (depth >= node.depth) return JVMTI_VISIT_OBJECTS;
    if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL || kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) {
      index = static_cast<jint>(walk.stack_roots.size());
      walk.stack_roots.push_back(kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL
                                     ? StackRoot{info->stack_local.thread_tag, info->stack_local.method}
                                     : StackRoot{info->jni_local.thread_tag, info->jni_local.method});
    }
    walk.improved = walk.improved || node.depth != kUnreached;
    node.depth = depth;
    node.parent = parent;
    node.kind = kind;
    node.index = index;
  } catch (const std::bad_alloc&) {
    walk.failed = true;
    return JVMTI_VISIT_ABORT;
  }
  return JVMTI_VISIT_OBJECTS;
}

jint JNICALL OnReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info,
                         jlong class_tag, jlong referrer_class_tag, jlong, jlong* tag_ptr,
                         jlong* referrer_tag_ptr, jint, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  walk.handed_over.load(std::memory_order_acquire);
  const jint visit = Follow(kind, info, class_tag, referrer_class_tag, tag_ptr, referrer_tag_ptr, walk);
  walk.handed_over.store(1, std::memory_order_release);
  return visit;
}

// A JVMTI environment of its own, disposed of (with every tag it set) when
// the owner goes.
class JvmtiSession {
 public:
  explicit JvmtiSession(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK ||
        vm->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_2) != JNI_OK) {
      jvmti_ = nullptr;
      return;
    }
    jvmtiCapabilities wanted{};
    wanted.can_tag_objects = 1;
    if (jvmti_->AddCapabilities(&wanted) != JVMTI_ERROR_NONE) {
      jvmti_->DisposeEnvironment();
      jvmti_ = nullptr;
    }
  }
  ~JvmtiSession() {
    if (jvmti_ != nullptr) jvmti_->DisposeEnvironment();
  }
  JvmtiSession(const JvmtiSession&) = delete;
  JvmtiSession& operator=(const JvmtiSession&) = delete;

  jvmtiEnv* get() const { return jvmti_; }

  // Memory that JVMTI allocated for a result, freed when the owner goes.
  template <typename T>
  class Buffer {
   public:
    explicit Buffer(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    ~Buffer() {
      if (data_ != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(data_));
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T** out() { return &data_; }
    T* get() const { return data_; }
    T& operator[](size_t i) const { return data_[i]; }

   private:
    jvmtiEnv* jvmti_;
    T* data_ = nullptr;
  };

 private:
  jvmtiEnv* jvmti_ = nullptr;
};

template <typename T>
using JvmtiBuffer = JvmtiSession::Buffer<T>;

// "Ljava/util/Map$Entry;" as "java.util.Map$Entry", "[I" as "int[]".
std::string JavaName(const char* signature) {
  std::string name(signature == nullptr ? "?" : signature);
  size_t dims = 0;
  while (dims < name.size() && name[dims] == '[') ++dims;
  std::string base = name.substr(dims);
  static const char* const kPrimitives[][2] = {{"Z", "boolean"}, {"B", "byte"}, {"C", "char"},
                                               {"S", "short"},   {"I", "int"},  {"J", "long"},
                                               {"F", "float"},   {"D", "double"}};
  if (base.size() > 2 && base.front() == 'L' && base.back() == ';') {
    base = base.substr(1, base.size() - 2);
    for (char& c : base) {
      if (c == '/') c = '.';
    }
  } else {
    for (const auto& primitive : kPrimitives) {
      if (base == primitive[0]) base = primitive[1];
    }
  }
  for (size_t i = 0; i < dims; ++i) base += "[]";
  return base;
}

std::string ClassName(jvmtiEnv* jvmti, jclass cls) {
  JvmtiBuffer<char> signature(jvmti);
  if (cls == nullptr || jvmti->GetClassSignature(cls, signature.out(), nullptr) != JVMTI_ERROR_NONE) {
    return "?";
  }
  return JavaName(signature.get());
}

// The interfaces that `cls` implements, also through its superclasses and
// superinterfaces, each once (as JVMTI counts fields, which come first). The
// caller owns the local references.
void Interfaces(jvmtiEnv* jvmti, JNIEnv* env, jclass cls, std::vector<jclass>* found) {
  jclass at = cls;
  while (at != nullptr) {
    jint count = 0;
    JvmtiBuffer<jclass> direct(jvmti);
    if (jvmti->GetImplementedInterfaces(at, &count, direct.out()) == JVMTI_ERROR_NONE) {
      for (jint i = 0; i < count; ++i) {
        bool known = false;
        for (jclass seen : *found) known = known || env->IsSameObject(seen, direct[i]);
        if (known) {
          env->DeleteLocalRef(direct[i]);
          continue;
        }
        found->push_back(direct[i]);
        Interfaces(jvmti, env, direct[i], found);
      }
    }
    // An interface has no superclass.
    jclass next = env->GetSuperclass(at);
    if (at != cls) env->DeleteLocalRef(at);
    at = next;
  }
}

jint FieldCount(jvmtiEnv* jvmti, jclass cls) {
  jint count = 0;
  JvmtiBuffer<jfieldID> fields(jvmti);
  return jvmti->GetClassFields(cls, &count, fields.out()) == JVMTI_ERROR_NONE ? count : 0;
}

// The field that JVMTI's `index` names in `cls`: the fields of every
// interface that `cls` implements come first, then those of each class from
// java.lang.Object down to `cls`, in declaration order (an interface: those of
// its superinterfaces, then its own). `declaring` gets the class that declares
// it; false when it cannot be found.
bool FieldAt(jvmtiEnv* jvmti, JNIEnv* env, jclass cls, jint index, jclass* declaring,
             jfieldID* field) {
  TbLocalFrame frame(env, 256);
  if (!frame.ok()) return false;
  std::vector<jclass> interfaces;
  Interfaces(jvmti, env, cls, &interfaces);
  jint position = index;
  for (jclass iface : interfaces) position -= FieldCount(jvmti, iface);
  if (position < 0) return false;
  std::vector<jclass> chain;
  jboolean is_interface = JNI_FALSE;
  jvmti->IsInterface(cls, &is_interface);
  if (is_interface) {
    chain.push_back(cls);
  } else {
    for (jclass at = cls; at != nullptr; at = env->GetSuperclass(at)) chain.push_back(at);
  }
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    jint count = 0;
    JvmtiBuffer<jfieldID> fields(jvmti);
    if (jvmti->GetClassFields(*at, &count, fields.out()) != JVMTI_ERROR_NONE) return false;
    if (position < count) {
      *declaring = static_cast<jclass>(env->NewGlobalRef(*at));  // outlives the frame
      *field = fields[static_cast<size_t>(position)];
      return *declaring != nullptr;
    }
    position -= count;
  }
  return false;
}

std::string FieldName(jvmtiEnv* jvmti, JNIEnv* env, jclass cls, jint index) {
  jclass declaring = nullptr;
  jfieldID field = nullptr;
  if (cls == nullptr || !FieldAt(jvmti, env, cls, index, &declaring, &field)) {
    return "field #" + std::to_string(index);
  }
  JvmtiBuffer<char> name(jvmti);
  std::string text = ClassName(jvmti, declaring) + ".";
  text += jvmti->GetFieldName(declaring, field, name.out(), nullptr, nullptr) == JVMTI_ERROR_NONE
              ? name.get()
              : "?";
  env->DeleteGlobalRef(declaring);
  return text;
}

// Tags every loaded class (tags 1 .. n) and notes, for each subclass of
// java.lang.ref.Reference, the index of its referent field.
bool TagClasses(jvmtiEnv* jvmti, JNIEnv* env, Walk* walk) {
  jint count = 0;
  JvmtiBuffer<jclass> classes(jvmti);
  TbLocalRef<jclass> reference(env, env->FindClass("java/lang/ref/Reference"));
  if (!reference) {
    env->ExceptionClear();
    return false;
  }
  jfieldID referent = env->GetFieldID(reference, "referent", "Ljava/lang/Object;");
  if (referent == nullptr) {
    env->ExceptionClear();
    return false;
  }
  // The referent's index within Reference's own fields.
  jint referent_position = -1;
  {
    jint own = 0;
    JvmtiBuffer<jfieldID> fields(jvmti);
    if (jvmti->GetClassFields(reference, &own, fields.out()) != JVMTI_ERROR_NONE) return false;
    for (jint i = 0; i < own; ++i) {
      if (fields[static_cast<size_t>(i)] == referent) referent_position = i;
    }
  }
  // Every class reference that GetLoadedClasses makes is freed with this frame.
  if (env->PushLocalFrame(16) != 0) {
    env->ExceptionClear();
    return false;
  }
  // Room for them, or the checking VM warns of too many local references.
  bool ok = jvmti->GetLoadedClasses(&count, classes.out()) == JVMTI_ERROR_NONE &&
            env->EnsureLocalCapacity(count + 16) == 0;
  if (ok) {
    walk->nodes.resize(static_cast<size_t>(count));
    walk->referent_index.assign(static_cast<size_t>(count), -1);
  }
  for (jint i = 0; ok && i < count; ++i) {
    TbLocalRef<jclass> cls(env, classes[static_cast<size_t>(i)]);
    jvmti->SetTag(cls, i + 1);
    if (referent_position >= 0 && env->IsAssignableFrom(cls, reference) &&
        !env->IsSameObject(cls, reference)) {
      // Reference declares no interface and extends Object, which has no
      // fields: the referent follows the subclass's interfaces' fields.
      TbLocalFrame frame(env, 256);
      std::vector<jclass> interfaces;
      Interfaces(jvmti, env, cls, &interfaces);
      jint before = 0;
      for (jclass iface : interfaces) before += FieldCount(jvmti, iface);
      walk->referent_index[static_cast<size_t>(i)] = before + referent_position;
    } else if (env->IsSameObject(cls, reference)) {
      walk->referent_index[static_cast<size_t>(i)] = referent_position;
    }
  }
  env->PopLocalFrame(nullptr);
  return ok;
}

struct ThreadName {
  jlong tag;
  std::string name;
};

// Tags every live thread and notes its name.
std::vector<ThreadName> TagThreads(jvmtiEnv* jvmti, JNIEnv* env, Walk* walk) {
  std::vector<ThreadName> names;
  jint count = 0;
  JvmtiBuffer<jthread> threads(jvmti);
  if (env->PushLocalFrame(16) != 0) {
    env->ExceptionClear();
    return names;
  }
  if (jvmti->GetAllThreads(&count, threads.out()) == JVMTI_ERROR_NONE &&
      env->EnsureLocalCapacity(count + 16) == 0) {
    for (jint i = 0; i < count; ++i) {
      TbLocalRef<jthread> thread(env, threads[static_cast<size_t>(i)]);
      jvmtiThreadInfo info{};
      if (jvmti->GetThreadInfo(thread, &info) != JVMTI_ERROR_NONE) continue;
      walk->nodes.emplace_back();
      const jlong tag = static_cast<jlong>(walk->nodes.size());
      jvmti->SetTag(thread, tag);
      names.push_back(ThreadName{tag, info.name != nullptr ? info.name : "?"});
      if (info.name != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
      env->DeleteLocalRef(info.thread_group);
      env->DeleteLocalRef(info.context_class_loader);
    }
  }
  env->PopLocalFrame(nullptr);
  return names;
}

// Renders the path that ends at `target`, a tag.
class PathText {
 public:
  PathText(jvmtiEnv* jvmti, JNIEnv* env, const Walk& walk, const std::vector<ThreadName>& threads)
      : jvmti_(jvmti), env_(env), walk_(walk) {
    for (const ThreadName& thread : threads) thread_names_[thread.tag] = thread.name;
  }

  std::string Render(jlong target, size_t max_links) {
    const Node& end = walk_.nodes[static_cast<size_t>(target - 1)];
    if (end.depth == kUnreached) return "";
    std::vector<jlong> chain;
    for (jlong at = target; at != 0; at = walk_.nodes[static_cast<size_t>(at - 1)].parent) {
      chain.push_back(at);
    }
    std::vector<jlong> path(chain.rbegin(), chain.rend());
    TbLocalRef<jobject> loader(env_, Object(target));
    if (!loader) return "";
    // Cut at the first object that the loader defined.
    size_t last = path.size() - 1;
    std::string what = "the class loader";
    for (size_t i = 0; i < path.size() && path[i] != target; ++i) {
      const bool is_class = path[i] <= static_cast<jlong>(walk_.referent_index.size());
      TbLocalRef<jclass> cls(env_, is_class ? static_cast<jclass>(Object(path[i])) : ClassOf(path[i]));
      jobject defined_by = nullptr;
      if (!cls || jvmti_->GetClassLoader(cls, &defined_by) != JVMTI_ERROR_NONE) continue;
      TbLocalRef<jobject> owner(env_, defined_by);
      if (env_->IsSameObject(owner, loader)) {
        last = i;
        what = (is_class ? "the class " : "an instance of ") + ClassName(jvmti_, cls);
        break;
      }
    }
    // A static field holds on for as long as its class's loader lives: the
    // path reads best from the last one, whatever reaches that class.
    size_t first = 0;
    for (size_t i = 1; i <= last; ++i) {
      if (walk_.nodes[static_cast<size_t>(path[i] - 1)].kind == JVMTI_HEAP_REFERENCE_STATIC_FIELD) first = i;
    }
    std::vector<std::string> links;
    bool through_referent = false;
    if (first == 0) links.push_back(Root(walk_.nodes[static_cast<size_t>(path[0] - 1)], path[0]));
    for (size_t i = first > 0 ? first : 1; i <= last; ++i) {
      links.push_back(Link(walk_.nodes[static_cast<size_t>(path[i] - 1)], path[i - 1], &through_referent));
    }
    std::string text;
    const size_t keep_tail = 3;
    for (size_t i = 0; i < links.size(); ++i) {
      if (links.size() > max_links && i == max_links - keep_tail) {
        text += " -> ... (" + std::to_string(links.size() - max_links) + " more) ...";
        i = links.size() - keep_tail - 1;
        continue;
      }
      if (!text.empty()) text += " -> ";
      text += links[i];
    }
    text += " = " + what;
    if (through_referent) text += " (reached only through a soft or weak reference)";
    return text;
  }

 private:
  // The object of a tag, as a local reference of the current frame; null
  // when it is gone.
  jobject Object(jlong tag) {
    jint count = 0;
    JvmtiBuffer<jobject> objects(jvmti_);
    if (jvmti_->GetObjectsWithTags(1, &tag, &count, objects.out(), nullptr) != JVMTI_ERROR_NONE ||
        count < 1) {
      return nullptr;
    }
    return objects[0];
  }

  jclass ClassOf(jlong tag) {
    const jlong class_tag = walk_.nodes[static_cast<size_t>(tag - 1)].class_tag;
    return class_tag == 0 ? nullptr : static_cast<jclass>(Object(class_tag));
  }

  std::string ThreadLabel(jlong tag) const {
    auto found = thread_names_.find(tag);
    return found == thread_names_.end() ? "a thread" : "thread \"" + found->second + "\"";
  }

  std::string Root(const Node& node, jlong tag) {
    switch (node.kind) {
      case JVMTI_HEAP_REFERENCE_JNI_GLOBAL: {
        TbLocalRef<jobject> object(env_, Object(tag));
        TbLocalRef<jclass> cls(env_, object ? env_->GetObjectClass(object) : nullptr);
        return "a JNI global reference (" + ClassName(jvmti_, cls) + ")";
      }
      case JVMTI_HEAP_REFERENCE_SYSTEM_CLASS: {
        TbLocalRef<jclass> cls(env_, static_cast<jclass>(Object(tag)));
        return "the system class " + ClassName(jvmti_, cls);
      }
      case JVMTI_HEAP_REFERENCE_MONITOR:
        return "a monitor in use";
      case JVMTI_HEAP_REFERENCE_THREAD:
        return ThreadLabel(tag);
      case JVMTI_HEAP_REFERENCE_STACK_LOCAL:
      case JVMTI_HEAP_REFERENCE_JNI_LOCAL: {
        const StackRoot& root = walk_.stack_roots[static_cast<size_t>(node.index)];
        std::string text = node.kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL ? "a local variable"
                                                                           : "a JNI local reference";
        if (root.method != nullptr) text += " of " + MethodName(root.method);
        return text + " in " + ThreadLabel(root.thread_tag);
      }
      default: {
        TbLocalRef<jobject> object(env_, Object(tag));
        TbLocalRef<jclass> cls(env_, object ? env_->GetObjectClass(object) : nullptr);
        return "a root of the VM (" + ClassName(jvmti_, cls) + ")";
      }
    }
  }

  std::string MethodName(jmethodID method) {
    jclass declaring = nullptr;
    if (jvmti_->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE) return "?";
    TbLocalRef<jclass> owner(env_, declaring);
    JvmtiBuffer<char> name(jvmti_);
    if (jvmti_->GetMethodName(method, name.out(), nullptr, nullptr) != JVMTI_ERROR_NONE) return "?";
    return ClassName(jvmti_, owner) + "." + name.get();
  }

  std::string Link(const Node& node, jlong referrer, bool* through_referent) {
    switch (node.kind) {
      case JVMTI_HEAP_REFERENCE_FIELD: {
        const jlong class_tag = walk_.nodes[static_cast<size_t>(referrer - 1)].class_tag;
        if (class_tag > 0 && class_tag <= static_cast<jlong>(walk_.referent_index.size()) &&
            walk_.referent_index[static_cast<size_t>(class_tag - 1)] == node.index) {
          *through_referent = true;
        }
        TbLocalRef<jclass> cls(env_, ClassOf(referrer));
        return FieldName(jvmti_, env_, cls, node.index);
      }
      case JVMTI_HEAP_REFERENCE_STATIC_FIELD: {
        TbLocalRef<jclass> cls(env_, static_cast<jclass>(Object(referrer)));
        return "static field " + FieldName(jvmti_, env_, cls, node.index);
      }
      case JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT:
        return "[" + std::to_string(node.index) + "]";
      case JVMTI_HEAP_REFERENCE_CLASS:
        return "its class";
      case JVMTI_HEAP_REFERENCE_CLASS_LOADER:
        return "its class loader";
      case JVMTI_HEAP_REFERENCE_SIGNERS:
        return "its signers";
      case JVMTI_HEAP_REFERENCE_PROTECTION_DOMAIN:
        return "its protection domain";
      case JVMTI_HEAP_REFERENCE_INTERFACE:
        return "an interface";
      case JVMTI_HEAP_REFERENCE_SUPERCLASS:
        return "its superclass";
      case JVMTI_HEAP_REFERENCE_CONSTANT_POOL:
        return "its constant pool";
      default:
        return "?";
    }
  }

  jvmtiEnv* jvmti_;
  JNIEnv* env_;
  const Walk& walk_;
  std::unordered_map<jlong, std::string> thread_names_;
};

}  // namespace

std::vector<std::string> TbPathsFromRoots(JNIEnv* env, jobjectArray references, size_t max_links) {
  std::vector<std::string> paths;
  JvmtiSession session(env);
  jvmtiEnv* jvmti = session.get();
  const jsize count = references == nullptr ? 0 : env->GetArrayLength(references);
  if (jvmti == nullptr || count == 0) return paths;
  TbLocalRef<jclass> reference(env, env->FindClass("java/lang/ref/Reference"));
  jmethodID get = reference ? env->GetMethodID(reference, "get", "()Ljava/lang/Object;") : nullptr;
  if (get == nullptr) {
    env->ExceptionClear();
    return paths;
  }
  Walk walk;
  std::vector<jlong> targets(static_cast<size_t>(count), 0);
  try {
    if (!TagClasses(jvmti, env, &walk)) return paths;
    const std::vector<ThreadName> threads = TagThreads(jvmti, env, &walk);
    walk.ignored_first = static_cast<jlong>(walk.nodes.size()) + 1;
    for (jsize i = 0; i < count; ++i) {
      TbLocalRef<jobject> ref(env, env->GetObjectArrayElement(references, i));
      walk.nodes.emplace_back();
      if (ref) jvmti->SetTag(ref, static_cast<jlong>(walk.nodes.size()));
    }
    walk.ignored_last = static_cast<jlong>(walk.nodes.size());
    for (jsize i = 0; i < count; ++i) {
      TbLocalRef<jobject> ref(env, env->GetObjectArrayElement(references, i));
      TbLocalRef<jobject> referent(env, ref ? env->CallObjectMethod(ref, get) : nullptr);
      env->ExceptionClear();
      if (!referent) continue;
      jlong tag = 0;
      jvmti->GetTag(referent, &tag);
      if (tag == 0) {
        walk.nodes.emplace_back();
        tag = static_cast<jlong>(walk.nodes.size());
        jvmti->SetTag(referent, tag);
      }
      targets[static_cast<size_t>(i)] = tag;
    }
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &OnReference;
    // Strong paths first; through references only for what none reaches.
    // The VM walks depth first, so a later walk over the paths found shortens
    // them: a few walks, until one shortens nothing.
    for (bool referents : {false, true}) {
      if (referents) {
        bool all_reached = true;
        for (jlong target : targets) {
          all_reached = all_reached &&
                        (target == 0 || walk.nodes[static_cast<size_t>(target - 1)].depth != kUnreached);
        }
        if (all_reached) break;
        for (Node& node : walk.nodes) node = Node{0, kUnreached, 0, 0, node.class_tag};
        walk.stack_roots.clear();
      }
      walk.follow_referents = referents;
      for (int pass = 0; pass < kWalks; ++pass) {
        walk.improved = false;
        if (!FollowAll(jvmti, callbacks, &walk)) return paths;
        if (!walk.improved && pass > 0) break;
      }
    }
    PathText text(jvmti, env, walk, threads);
    for (jlong target : targets) paths.push_back(target == 0 ? "" : text.Render(target, max_links));
  } catch (const std::bad_alloc&) {
    paths.clear();
  }
  env->ExceptionClear();
  return paths;
}
