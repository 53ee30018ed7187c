/*
 * Takes a method specification apart and explains, before a VM is needed, why it cannot name a
 * class. CheckMethodSpecification and ClassNameOf both go through SplitMethodSpecification, so
 * they agree on what the class name is. The check looks at the file system only when no location
 * was given, and builds its message in steps: the cause first, then the advice.
 */
#include "host/method_spec.h"

#include <sys/stat.h>

#include "host/locate.h"

namespace tbhost {

namespace {

std::string Clean(const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\t') c = ' ';
    // Looking at the last character kept, not the last one read, joins blanks even across a
    // dropped line break; the empty test trims the front.
    if (c == ' ' && (cleaned.empty() || cleaned.back() == ' ')) continue;
    cleaned.push_back(c);
  }
  if (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
  return cleaned;
}


}  // namespace

MethodSpecParts SplitMethodSpecification(const std::string& specification) {
  std::string work = Clean(specification);
  for (char& c : work) {
    if (c == '\\') c = '/';
  }
  MethodSpecParts parts;
  // For "lib\a/pkg.Name : run" the location is "lib/a", the class "pkg.Name" and the method "run";
  // each part is cleaned again because the cuts leave blanks at its ends.
  const size_t slash = work.rfind('/');
  std::string class_part = work;
  if (slash != std::string::npos) {
    parts.location = Clean(work.substr(0, slash));
    class_part = work.substr(slash + 1);
  }
  const size_t colon = class_part.find(':');
  if (colon != std::string::npos) {
    parts.method = Clean(class_part.substr(colon + 1));
    class_part.resize(colon);
  }
  parts.class_name = Clean(class_part);
  return parts;
}

bool CheckMethodSpecification(const std::string& specification, std::string* problem) {
  const MethodSpecParts parts = SplitMethodSpecification(specification);
  if (parts.class_name.empty()) {
    *problem = "no class name (write LOCATION/CLASS[:METHOD])";
    return false;
  }
  if (parts.location.empty() && !ExistsIgnoringCase(parts.class_name + ".class")) {
    *problem = "no location before the class, and no " + parts.class_name +
               ".class in the current directory";
    // A packaged class named from the directory that holds its package.
    std::string class_file = parts.class_name;
    for (char& c : class_file) {
      if (c == '.') c = '/';
    }
    class_file += ".class";
    struct stat st;
    // A name without a dot has no package directory to look in.
    if (parts.class_name.find('.') != std::string::npos && stat(class_file.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      *problem += "; ./" + class_file + " is here: write ./" + parts.class_name +
                  (parts.method.empty() ? "" : ":" + parts.method);
    } else {
      *problem += " (write LOCATION/CLASS[:METHOD])";
    }
    return false;
  }
  return true;
}

std::string ClassNameOf(const std::string& specification) {
  return SplitMethodSpecification(specification).class_name;
}

}  // namespace tbhost
