// A host-side reading of method specifications, "[LOCATION/]CLASS[:METHOD]",
// so that tbhost can name what is wrong with one before it starts the VM
// (the library only answers 0).

#ifndef TBJAVA_HOST_METHOD_SPEC_H_
#define TBJAVA_HOST_METHOD_SPEC_H_

#include <string>

namespace tbhost {

// The parts of a specification as the library reads them: blanks cleaned
// (tabs as spaces, line breaks dropped, runs of spaces as one, the ends
// trimmed), backslashes as "/", split at the last "/", the method after the
// first ":" of the class part.
struct MethodSpecParts {
  std::string location;  // without the final "/"; "" when there is none
  std::string class_name;
  std::string method;    // "" when none is named
};
MethodSpecParts SplitMethodSpecification(const std::string& specification);

// True when the library can accept the specification: the class name is not
// empty, and without a location a file CLASS.class (in any letter case) lies
// in the current directory. Otherwise false with *problem set; for a
// packaged class pkg.Name whose pkg/Name.class lies in the current directory
// it says to write ./pkg.Name.
bool CheckMethodSpecification(const std::string& specification, std::string* problem);

// The class name of a specification ("" when it has none).
std::string ClassNameOf(const std::string& specification);

}  // namespace tbhost

#endif  // TBJAVA_HOST_METHOD_SPEC_H_
