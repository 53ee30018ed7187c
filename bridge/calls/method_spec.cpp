/*
 * Splits a specification at its last slash, then at the first colon after it, and matches the
 * result against the disk. A class file found there settles the class name's spelling; otherwise a
 * location is enough. TbWhyNotAMethodSpecification repeats the split to word a rejection, so the
 * two must change together.
 */
#include "bridge/calls/method_spec.h"

#include "util/names.h"

int ParseMethodName(const char* specification, std::string& location, std::string& className,
                    std::string& methodName) {
  if (specification == nullptr) return 0;
  location.clear();
  className.clear();
  methodName.clear();
  std::string work = specification;
  CleanString(work);
  SetDirName(work);
  const size_t slash = work.rfind('/');
  if (slash == std::string::npos) {
    className = work;
  } else {
    location = work.substr(0, slash);
    className = work.substr(slash + 1);
    CleanString(location);
    CleanString(className);
  }
  if (className.empty()) return 0;
  methodName = "main";
  // Searched only after the slash split, so "C:/x/Foo:run" keeps the colon in its location and
  // gives Foo and run.
  const size_t colon = className.find(':');
  if (colon != std::string::npos) {
    methodName = className.substr(colon + 1);
    className.resize(colon);
    CleanString(className);
    CleanString(methodName);
  }
  if (className.empty()) return 0;
  if (methodName.empty()) methodName = "main";
  AddDirSuffix(location);

  std::string class_file = location + className + ".class";
  if (GetNoCaseRealFileName(class_file)) {
    std::string stored = class_file.substr(class_file.rfind('/') + 1);
    className = stored.substr(0, stored.rfind('.'));
    return 1;
  }
  if (location.empty()) return 0;
  // The trailing slash goes first: "lib/" becomes "lib.jar". When no such jar is found the
  // directory stays and 1 is still returned, so success does not prove that the class exists.
  std::string archive = location.substr(0, location.size() - 1) + ".jar";
  if (GetNoCaseRealFileName(archive)) location = archive;
  return 1;
}

std::string TbWhyNotAMethodSpecification(const char* specification) {
  if (specification == nullptr) return "no method specification was given";
  std::string work = specification;
  CleanString(work);
  SetDirName(work);
  const size_t slash = work.rfind('/');
  std::string name = slash == std::string::npos ? work : work.substr(slash + 1);
  name = name.substr(0, name.find(':'));
  CleanString(name);
  if (name.empty()) return "the method specification \"" + work + "\" names no class";
  return "no class file " + name + ".class in the current directory for \"" + work +
         "\" (a class elsewhere is written LOCATION/CLASS, LOCATION a directory or a jar without "
         ".jar)";
}

