// libtbjava as a host reaches it: opened with dlopen at run time, its entry
// points looked up by their exported names.

#ifndef TBJAVA_HOST_LIBRARY_H_
#define TBJAVA_HOST_LIBRARY_H_

#include <string>

namespace tbhost {

class TbJavaLibrary {
 public:
  using InitJavaFn = int (*)(const char*, const char*, const char*, const char*, const char*,
                             const char*);
  using FreeJavaFn = void (*)();
  using DetachThreadFn = int (*)();
  using CommandFn = int (*)(void*);
  using RunMethodFn = int (*)(const char*, void*);
  using RenderFn = int (*)(void*, const char*);
  using GetTextFn = const char* (*)();
  using SetMessageHandlerFn = void (*)(void (*)(const char*));
  using CheckServiceFn = int (*)(const char*, const char**);
  using HoldsClassesFn = bool (*)(const char*);
  using DumpThreadsFn = int (*)();

  // The exported names; TbsRender is exported under its C++ name, and so is
  // the helper DirHoldsClasses (util/class_files.h).
  static constexpr const char* kRenderSymbol = "_Z9TbsRenderPvPKc";
  static constexpr const char* kHoldsClassesSymbol = "_Z15DirHoldsClassesPKc";

  TbJavaLibrary() = default;
  // The library stays loaded for the life of the process: the Java VM it
  // started may still run code of it while the process ends.
  ~TbJavaLibrary() = default;
  TbJavaLibrary(const TbJavaLibrary&) = delete;
  TbJavaLibrary& operator=(const TbJavaLibrary&) = delete;

  // Opens the library and looks up TbInitJava, TbFreeJava, TbDetachThread,
  // TbGetLastError, TbSetMessageHandler and TbGetVersion, which tbhost needs
  // everywhere, and the address of the exported VM handle `jvm`. False with
  // *error set when the file cannot be opened or one of them is missing.
  // TbDumpThreads is looked up too, but may be missing.
  bool Open(const std::string& path, std::string* error);

  // Looks up an optional entry point; null with *error set when missing.
  // REQUIRES: Open succeeded.
  void* Find(const char* name, std::string* error) const;

  InitJavaFn init_java = nullptr;
  FreeJavaFn free_java = nullptr;
  DetachThreadFn detach_thread = nullptr;
  GetTextFn get_last_error = nullptr;
  SetMessageHandlerFn set_message_handler = nullptr;
  GetTextFn get_version = nullptr;
  // The library's DirHoldsClasses, by which it chooses the directories of
  // its class path; null for a library that names them all.
  HoldsClassesFn holds_classes = nullptr;
  // TbDumpThreads; null for a library that has none.
  DumpThreadsFn dump_threads = nullptr;
  // The library's `jvm`: a JavaVM*, null while no VM runs.
  void* const* vm_slot = nullptr;

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace tbhost

#endif  // TBJAVA_HOST_LIBRARY_H_
