#include "util/class_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "foundation/guarded_open.h"
#include "util/dir_stream.h"

namespace {

constexpr uint32_t kClassMagic = 0xCAFEBABE;

uint32_t U2(const unsigned char* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }
uint32_t U4(const unsigned char* bytes) { return (U2(bytes) << 16) | U2(bytes + 2); }

// The bytes of a class file in memory.
class BufferSource {
 public:
  BufferSource(const char* bytes, size_t size) : bytes_(bytes), size_(size) {}
  bool Read(void* out, size_t count) {
    if (size_ - position_ < count) return false;
    memcpy(out, bytes_ + position_, count);
    position_ += count;
    return true;
  }
  bool Skip(size_t count) {
    if (size_ - position_ < count) return false;
    position_ += count;
    return true;
  }
  long Tell() const { return static_cast<long>(position_); }
  bool Seek(long position) {
    if (position < 0 || static_cast<size_t>(position) > size_) return false;
    position_ = static_cast<size_t>(position);
    return true;
  }

 private:
  const char* const bytes_;
  const size_t size_;
  size_t position_ = 0;
};

// One entry of a class file's constant pool, as far as the class's name
// needs it: a class names the text at `ref`; a text lies at `offset` with
// `length` bytes.
struct PoolEntry {
  uint8_t tag = 0;
  uint16_t ref = 0;
  uint16_t length = 0;
  long offset = 0;
};

constexpr uint8_t kUtf8Tag = 1;
constexpr uint8_t kClassTag = 7;

// The bytes that follow the tag of a constant of fixed size, or -1 for a
// tag that takes a length (a text) or that no class file has.
int FixedConstantSize(uint8_t tag) {
  switch (tag) {
    case 7: case 8: case 16: case 19: case 20: return 2;  // class, string, method type, module, package
    case 15: return 3;                                    // method handle
    case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18: return 4;
    case 5: case 6: return 8;                             // long, double
    default: return -1;
  }
}

// Reads the constant pool and this_class of the class file in `in`.
bool ParseClassName(BufferSource& in, std::string* name) {
  unsigned char head[10];
  if (!in.Read(head, sizeof(head)) || U4(head) != kClassMagic) return false;
  const uint32_t count = U2(head + 8);
  if (count == 0) return false;
  std::vector<PoolEntry> pool(count);
  for (uint32_t index = 1; index < count; ++index) {
    PoolEntry& entry = pool[index];
    if (!in.Read(&entry.tag, 1)) return false;
    unsigned char field[2];
    if (entry.tag == kUtf8Tag) {
      if (!in.Read(field, 2)) return false;
      entry.length = static_cast<uint16_t>(U2(field));
      entry.offset = in.Tell();
      if (entry.offset < 0 || !in.Skip(entry.length)) return false;
      continue;
    }
    const int size = FixedConstantSize(entry.tag);
    if (size < 0) return false;
    if (entry.tag == kClassTag) {
      if (!in.Read(field, 2)) return false;
      entry.ref = static_cast<uint16_t>(U2(field));
    } else if (!in.Skip(static_cast<size_t>(size))) {
      return false;
    }
    // A long or a double takes two places.
    if (size == 8) ++index;
  }
  unsigned char tail[4];  // access flags, this_class
  if (!in.Read(tail, sizeof(tail))) return false;
  const uint32_t this_class = U2(tail + 2);
  if (this_class == 0 || this_class >= count || pool[this_class].tag != kClassTag) return false;
  const uint32_t text = pool[this_class].ref;
  if (text == 0 || text >= count || pool[text].tag != kUtf8Tag) return false;
  std::string result(pool[text].length, '\0');
  if (!in.Seek(pool[text].offset) || !in.Read(&result[0], result.size())) return false;
  *name = std::move(result);
  return true;
}

bool EndsWith(const char* text, size_t length, const char* suffix) {
  const size_t suffix_length = strlen(suffix);
  return length >= suffix_length && memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// The largest class file read; a larger one counts as none.
constexpr long kMaxClassFileBytes = 64L << 20;

// True when the file at `path` is a class file that names its class `name`.
bool IsClassNamed(const std::string& path, const std::string& name) {
  FILE* file = Tbfopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string bytes;
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && info.st_size <= kMaxClassFileBytes) {
    bytes.resize(static_cast<size_t>(info.st_size));
    bytes.resize(fread(&bytes[0], 1, bytes.size(), file));
  }
  fclose(file);
  std::string found;
  return ReadClassFileName(bytes.data(), bytes.size(), &found) && found == name;
}

// A directory still to look through, with the package that its classes
// would have ("a/b/", "" for the directory itself).
struct PendingDir {
  std::string path;
  std::string package;
};

}  // namespace

bool ReadClassFileName(const char* bytes, size_t size, std::string* name) {
  BufferSource in(bytes, size);
  return ParseClassName(in, name);
}

bool DirHoldsClasses(const char* dir) {
  if (dir == nullptr) return false;
  std::string root = *dir != '\0' ? dir : ".";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<PendingDir> pending = {{root, std::string()}};
  // The directories looked through, against links that lead back.
  std::set<std::pair<dev_t, ino_t>> seen;
  int entries = 0;
  while (!pending.empty()) {
    const PendingDir current = std::move(pending.back());
    pending.pop_back();
    struct stat info;
    if (stat(current.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
    TbDirStream stream(current.path.c_str());
    if (!stream.ok()) continue;
    while (const dirent* entry = stream.Next()) {
      const char* name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (++entries > kTbClassScanEntries) return true;
      const size_t length = strlen(name);
      const bool class_file = EndsWith(name, length, ".class") && length > 6;
      const bool package = strchr(name, '.') == nullptr;
      if (!class_file && !package) continue;
      const std::string path = JoinEntryPath(current.path, name);
      bool is_dir = entry->d_type == DT_DIR;
      bool is_file = entry->d_type == DT_REG;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        if (stat(path.c_str(), &info) != 0) continue;
        is_dir = S_ISDIR(info.st_mode);
        is_file = S_ISREG(info.st_mode);
      }
      if (is_dir && package) {
        pending.push_back({path, current.package + name + "/"});
      } else if (is_file && class_file &&
                 IsClassNamed(path, current.package + std::string(name, length - 6))) {
        return true;
      }
    }
  }
  return false;
}
