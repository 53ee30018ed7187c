#include "bridge/services/class_file.h"

#include <cstdint>

namespace {

// Reads big-endian numbers of a class file, remembering when it ran out.
class Reader {
 public:
  Reader(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

  bool Has(size_t count) const { return ok_ && size_ - at_ >= count; }
  uint32_t Read(size_t count) {
    if (!Has(count)) {
      ok_ = false;
      return 0;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes_[at_ + i];
    at_ += count;
    return value;
  }
  // The next `count` bytes, skipped.
  std::string_view Take(size_t count) {
    if (!Has(count)) {
      ok_ = false;
      return std::string_view();
    }
    std::string_view taken(reinterpret_cast<const char*>(bytes_ + at_), count);
    at_ += count;
    return taken;
  }
  size_t at() const { return at_; }
  bool ok() const { return ok_; }

 private:
  const unsigned char* bytes_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

void Write(std::string* out, uint32_t value, size_t count) {
  for (size_t i = count; i-- > 0;) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// What follows the tag of a constant that is not CONSTANT_Utf8, in bytes,
// and how many slots of the pool it takes; 0 for a tag unknown here.
size_t ConstantSize(uint32_t tag, int* slots) {
  *slots = 1;
  switch (tag) {
    case 3:   // Integer
    case 4:   // Float
    case 9:   // Fieldref
    case 10:  // Methodref
    case 11:  // InterfaceMethodref
    case 12:  // NameAndType
    case 17:  // Dynamic
    case 18:  // InvokeDynamic
      return 4;
    case 5:  // Long
    case 6:  // Double
      *slots = 2;
      return 8;
    case 7:   // Class
    case 8:   // String
    case 16:  // MethodType
    case 19:  // Module
    case 20:  // Package
      return 2;
    case 15:  // MethodHandle
      return 3;
    default:
      return 0;
  }
}

// `text` renamed: a constant that is exactly the `from` of a whole-constant
// rename becomes its `to`; otherwise, scanning once from the start, each
// place where the `from` of a rename within constants begins (the longest of
// them, when several do) is replaced, and what a replacement put in is not
// looked at again.
std::string Renamed(std::string_view text, const std::vector<TbClassFileRename>& renames) {
  for (const TbClassFileRename& rename : renames) {
    if (!rename.within && !rename.from.empty() && text == rename.from) return std::string(rename.to);
  }
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const TbClassFileRename* found = nullptr;
    for (const TbClassFileRename& rename : renames) {
      if (!rename.within || rename.from.empty() || text.substr(at, rename.from.size()) != rename.from) {
        continue;
      }
      if (found == nullptr || rename.from.size() > found->from.size()) found = &rename;
    }
    if (found == nullptr) {
      result.push_back(text[at++]);
      continue;
    }
    result.append(found->to.data(), found->to.size());
    at += found->from.size();
  }
  return result;
}

}  // namespace

std::string TbRenameInClassFile(const unsigned char* model, size_t size,
                                const std::vector<TbClassFileRename>& renames) {
  Reader in(model, size);
  std::string out;
  out.reserve(size + 256);
  // magic, minor and major version
  if (in.Read(4) != 0xCAFEBABE) return std::string();
  Write(&out, 0xCAFEBABE, 4);
  Write(&out, in.Read(2), 2);
  Write(&out, in.Read(2), 2);
  const uint32_t count = in.Read(2);
  Write(&out, count, 2);
  for (uint32_t index = 1; index < count && in.ok();) {
    const uint32_t tag = in.Read(1);
    Write(&out, tag, 1);
    if (tag == 1) {
      const std::string text = Renamed(in.Take(in.Read(2)), renames);
      if (text.size() > 0xFFFF) return std::string();
      Write(&out, static_cast<uint32_t>(text.size()), 2);
      out += text;
      ++index;
      continue;
    }
    int slots = 1;
    const size_t length = ConstantSize(tag, &slots);
    if (length == 0) return std::string();
    out += in.Take(length);
    index += static_cast<uint32_t>(slots);
  }
  if (!in.ok()) return std::string();
  // The rest refers to the constants by index only.
  out += in.Take(size - in.at());
  return out;
}
