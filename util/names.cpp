/*
 * Edits names and paths in place, looks up files in directories and wraps the dynamic loader. The
 * case-blind lookup lowers both the wanted and the stored names with MakeLower before it compares
 * them. A library handle passes from MyLoadLibrary through MyGetLibFunction to MyFreeLibrary,
 * after which pointers obtained from it must no longer be used.
 */
#include "util/names.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "util/dir_stream.h"

void MakeUpper(std::string& text) {
  // The cast matters because toupper is undefined for negative values other than EOF, which bytes
  // above 127 give where char is signed.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

void MakeLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

void CleanString(char* text) {
  if (text == nullptr || *text == '\0') return;
  const size_t length = strlen(text);
  std::unique_ptr<char[]> work(new char[length + 1]);
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    // Stored back into the input so that the look at text[i - 1] below sees a tab or line feed as
    // a space.
    if (text[i] == '\t' || text[i] == '\n') text[i] = ' ';
    const char c = text[i];
    if (c == '\r') continue;
    // A dropped carriage return still counts as the previous byte, so "a \r b" keeps both spaces.
    if (c == ' ' && (out == 0 || (i > 0 && text[i - 1] == ' '))) continue;
    work[out++] = c;
  }
  if (out > 0 && work[out - 1] == ' ') --out;
  memcpy(text, work.get(), out);
  text[out] = '\0';
}

void CleanString(std::string& text) {
  if (text.empty()) return;
  // One pass does what the rule "tabs to spaces, drop line ends, squeeze runs
  // of spaces" gives when applied step by step: a line end between two
  // spaces vanishes first, so those spaces count as one run.
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (c == '\t') c = ' ';
    if (c == ' ' && out > 0 && text[out - 1] == ' ') continue;
    // In-place writing works because out never passes i.
    text[out++] = c;
  }
  text.resize(out);
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (!text.empty() && text.back() == ' ') text.pop_back();
}

void AddDirSuffix(std::string& dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
}

void RemoveDirSuffix(std::string& dir) {
  // The order matters: "a\/" becomes "a", but "a/\" becomes "a/".
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
}

void SetDirName(std::string& dir) {
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
}

int FileList(const char* dir, const char* prefix, std::vector<std::string>* names) {
  return ListDirEntries(dir, prefix, /*want_dirs=*/false, names);
}

bool GetNoCaseRealFileName(std::string& path) {
  size_t split = path.rfind('/');
  if (split == std::string::npos) split = path.rfind('\\');
  std::string dir = split == std::string::npos ? "." : path.substr(0, split);
  std::string name = split == std::string::npos ? path : path.substr(split + 1);
  if (dir.size() >= static_cast<size_t>(kTbPathMax)) return false;
  MakeLower(name);
  TbDirStream stream(dir.c_str());
  if (!stream.ok()) return false;
  while (const dirent* entry = stream.Next()) {
    std::string stored = entry->d_name;
    std::string lowered = stored;
    MakeLower(lowered);
    if (lowered == name) {
      // The first match in directory order wins; a bare "readme" may become "./README".
      path = dir + "/" + stored;
      return true;
    }
  }
  return false;
}

void* MyLoadLibrary(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  return dlopen(name, RTLD_LAZY);
}

void* MyGetLibFunction(void* library, const char* name) {
  // With glibc a null handle is RTLD_DEFAULT, which would search the global scope instead of
  // failing.
  if (library == nullptr || name == nullptr || *name == '\0') return nullptr;
  return dlsym(library, name);
}

void MyFreeLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}
