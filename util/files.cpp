#include "util/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "foundation/guarded_open.h"
#include "foundation/pause.h"
#include "util/names.h"

TbMutex ProtectTempFile;
int TempFileIndex = 0;

namespace {

constexpr long kCopyBlockSize = 16384;

// Creations of a temporary file that may fail (for another reason than a
// taken name) before GetTemporaryFile gives up.
constexpr int kTempFileAttempts = 11;

// The shortage of descriptors or memory that Tbfopen rides out, ridden out
// the same way: a new try every half second for up to 10 seconds.

// The path form of both copy functions: the destination is opened with `mode`.
int CopyToFile(const char* source, const char* destination, int offset, int length,
               const char* mode) {
  if (source == nullptr || *source == '\0' || destination == nullptr || *destination == '\0') {
    return 0;
  }
  if (offset < 0 || length < -1) return 0;
  FILE* in = Tbfopen(source, "rb");
  if (in == nullptr) return 0;
  FILE* out = Tbfopen(destination, mode);
  if (out == nullptr) {
    fclose(in);
    return 0;
  }
  int copied = CopyFileEx(in, out, offset, length);
  fclose(in);
  // Buffered bytes reach the file only here: a failed close is a failed copy.
  if (fclose(out) != 0) copied = 0;
  return copied;
}

// open(2) that creates `path` only if no file of that name exists in any form
// (a symbolic link is never followed). Returns the descriptor, or -1 with the
// reason in *error.
int CreateNewFile(const char* path, int* error) {
  const time_t start = time(nullptr);
  for (;;) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    *error = errno;
    if (*error != EMFILE && *error != ENFILE && *error != ENOMEM) return -1;
    if (time(nullptr) - start > kTbOpenRetrySeconds) return -1;
    TbPause(kTbOpenRetryPauseMicros);
  }
}

// True when `part` of a temporary file's name holds no NUL and nothing that
// CleanString would change: no tab, line end, run of spaces, nor a space at
// either end.
bool IsCleanNamePart(const std::string& part) {
  if (part.find('\0') != std::string::npos) return false;
  std::string cleaned = part;
  CleanString(cleaned);
  return cleaned == part;
}

// Copies `text` into `output` of `size` bytes: at most size - 1 bytes and a
// terminating NUL; nothing at all when size is 0. `text` may be `output`.
void CopyCut(char* output, unsigned size, const char* text) {
  if (size == 0) return;
  const size_t length = strnlen(text, size - 1);
  memmove(output, text, length);
  output[length] = '\0';
}

// Cleans a profile line in place: tabs count as spaces; leading spaces, runs
// of spaces, spaces after "=" or "[", spaces before "=", "[" or "]" and a
// trailing space go.
void CleanProfileLine(char* line) {
  size_t out = 0;
  for (size_t in = 0; line[in] != '\0'; ++in) {
    char c = line[in];
    if (c == '\t') c = ' ';
    if (c == ' ') {
      if (out == 0) continue;
      const char previous = line[out - 1];
      if (previous == ' ' || previous == '=' || previous == '[') continue;
    } else if ((c == '=' || c == '[' || c == ']') && out > 0 && line[out - 1] == ' ') {
      --out;
    }
    line[out++] = c;
  }
  if (out > 0 && line[out - 1] == ' ') --out;
  line[out] = '\0';
}

// Owner of a stream opened by Tbfopen; closes it on destruction.
// Not thread-safe: one stream belongs to one caller.
class OpenStream {
 public:
  explicit OpenStream(FILE* stream) : stream_(stream) {}
  ~OpenStream() {
    if (stream_ != nullptr) fclose(stream_);
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  FILE* get() const { return stream_; }

 private:
  FILE* const stream_;  // may be null
};

// Reads the lines of a stream whole, however long, into a buffer of its own
// that grows as needed (getline) and is released on destruction.
// Not thread-safe: one reader per stream.
class LineReader {
 public:
  // REQUIRES: `stream` outlives the reader.
  explicit LineReader(FILE* stream) : stream_(stream) {}
  ~LineReader() { free(line_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The text of the next line, up to a NUL byte in it, without one trailing
  // "\n" and then one trailing "\r"; valid until the next call. Null at the
  // end of the stream, on a read error, or when no memory is left for the
  // line.
  char* Next() {
    if (getline(&line_, &capacity_, stream_) < 0) return nullptr;
    size_t length = strlen(line_);
    if (length > 0 && line_[length - 1] == '\n') line_[--length] = '\0';
    if (length > 0 && line_[length - 1] == '\r') line_[--length] = '\0';
    return line_;
  }

 private:
  FILE* const stream_;
  char* line_ = nullptr;  // from getline, released with free
  size_t capacity_ = 0;
};

// True when `text`, lowered, begins with `lowered_prefix`.
bool StartsWithNoCase(const char* text, const char* lowered_prefix) {
  for (; *lowered_prefix != '\0'; ++text, ++lowered_prefix) {
    if (tolower(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*lowered_prefix)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int CopyFileEx(const char* source, const char* destination, int offset, int length) {
  return CopyToFile(source, destination, offset, length, "wb");
}

int AppendFileEx(const char* source, const char* destination, int offset, int length) {
  return CopyToFile(source, destination, offset, length, "a+b");
}

int CopyFileEx(FILE* source, FILE* destination, int offset, int length) {
  if (offset < 0 || length < -1) return 0;
  if (fseek(source, 0, SEEK_END) != 0) return 0;
  const long size = ftell(source);
  if (size < 0) return 0;
  if (fseek(source, offset, SEEK_SET) != 0) return 0;
  // A range that starts at or past the end holds nothing.
  const long available = std::max(size - offset, 0L);
  long remaining = length == -1 ? available : std::min(static_cast<long>(length), available);
  if (remaining == 0) return 1;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBlockSize]);
  if (buffer == nullptr) return 0;
  while (remaining > 0) {
    const size_t block = static_cast<size_t>(std::min(remaining, kCopyBlockSize));
    if (fread(buffer.get(), 1, block, source) != block) return 0;
    if (fwrite(buffer.get(), 1, block, destination) != block) return 0;
    remaining -= static_cast<long>(block);
  }
  return 1;
}

bool GetTemporaryFile(std::string& result, std::string directory, std::string extension,
                      std::string prefix, std::string suffix) {
  result.clear();
  try {
    // Each part is used as written or not at all: cleaned, it would name
    // another path, and cut at a NUL, yet another.
    for (const std::string* part : {&directory, &extension, &prefix, &suffix}) {
      if (!IsCleanNamePart(*part)) return false;
    }
    TbLock<TbMutex> lock(ProtectTempFile);
    AddDirSuffix(directory);
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    std::string name;
    int failures = 0;
    for (;;) {
      char numbers[32];
      snprintf(numbers, sizeof(numbers), "%x%x%x", static_cast<unsigned>(TempFileIndex),
               static_cast<unsigned>(getpid()), static_cast<unsigned>(rand()));
      name.assign(directory).append(prefix).append(numbers).append(suffix);
      if (!extension.empty()) name.append(".").append(extension);

      int error = 0;
      const int fd = CreateNewFile(name.c_str(), &error);
      if (fd >= 0) {
        close(fd);
        result.swap(name);
        return true;
      }
      ++TempFileIndex;
      // A taken name is no failed creation: the next index gives a new name.
      if (error != EEXIST && ++failures == kTempFileAttempts) return false;
    }
  } catch (const std::bad_alloc&) {
    result.clear();
    return false;
  }
}

int freadline(char* buffer, int size, FILE* stream) {
  // fgets is given size - 1, so fewer than 3 bytes leave no room for a byte
  // of the line: reading could never advance.
  if (size < 3) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  if (fgets(buffer, size - 1, stream) == nullptr) return 0;
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[--length] = '\0';
  if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
  return 1;
}

void GetFromProfile(const char* path, char* output, unsigned size, const char* section,
                    const char* key, const char* default_value) {
  CopyCut(output, size, default_value);
  std::string header;
  std::string key_prefix;
  try {
    header.append("[").append(section).append("]");
    key_prefix.append(key).append("=");
  } catch (const std::bad_alloc&) {
    return;  // the default stands
  }
  MakeLower(header);
  MakeLower(key_prefix);

  OpenStream file(Tbfopen(path, "rt"));
  if (file.get() == nullptr) return;
  LineReader lines(file.get());
  bool in_section = false;
  while (char* line = lines.Next()) {
    CleanProfileLine(line);
    if (line[0] == '\0') continue;
    if (!in_section) {
      in_section = StartsWithNoCase(line, header.c_str());
      continue;
    }
    if (line[0] == '[') break;
    if (StartsWithNoCase(line, key_prefix.c_str())) {
      CopyCut(output, size, line + key_prefix.size());
      break;
    }
  }
}
