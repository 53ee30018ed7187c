// Class files that the library makes from a model it carries: the model's
// names replaced by those of a service.

#ifndef TBJAVA_BRIDGE_SERVICES_CLASS_FILE_H_
#define TBJAVA_BRIDGE_SERVICES_CLASS_FILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One replacement in the text constants of a class file.
struct TbClassFileRename {
  std::string_view from;
  std::string_view to;
  // True: every occurrence within a constant (a class name, and the
  // descriptors that name the class); false: only a constant that is
  // exactly `from` (a member's name).
  bool within = false;
};

// The class file `model` (`size` bytes) with its text (CONSTANT_Utf8)
// constants renamed as `renames` say: a constant that is exactly the `from`
// of a whole-constant rename becomes its `to` (the first such); otherwise
// each place in it where the `from` of a rename within constants begins
// (the longest, when several do) is replaced, and what a replacement put in
// is not renamed again. Everything else is kept byte for byte. Names and the new
// texts are in the class file's own encoding (modified UTF-8). Empty when
// `model` is no class file this understands, or when a constant would grow
// beyond what a class file holds.
std::string TbRenameInClassFile(const unsigned char* model, size_t size,
                                const std::vector<TbClassFileRename>& renames);

#endif  // TBJAVA_BRIDGE_SERVICES_CLASS_FILE_H_
