/*
 * Chooses what a run does with its archive and, after the run, puts a newly written one in place.
 * PlanClassArchive has ArchiveProblem check the file, then compares change times; a reason against
 * mapping sends it on to the conditions for writing. FinishClassArchive must get the same plan,
 * since the name the VM was told to write to is kept there.
 */
#include "host/class_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/locate.h"

namespace tbhost {

namespace {

// The header of a HotSpot 17 archive (format version 11): its magic, CRC
// and version, then a table of seven regions of 72 bytes each, whose file
// offset and size lie at 24 and 40 bytes into each entry. Other versions
// lay their header out otherwise: their regions are left to the VM.
constexpr uint32_t kCheckedVersion = 11;
constexpr size_t kRegionTable = 16;
constexpr size_t kRegionSize = 72;
constexpr size_t kRegions = 7;
constexpr size_t kRegionOffset = 24;
constexpr size_t kRegionUsed = 40;
// 16 + 7 * 72 = 520 bytes, enough to read each region entry without a further bounds check.
constexpr size_t kHeaderBytes = kRegionTable + kRegions * kRegionSize;

// Builds the value from the highest byte down, so the bytes 01 02 00 00 give 0x0201. REQUIRES:
// count is at most 8.
uint64_t Little(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// As HotSpot judges a directory of the class path: empty when it holds no
// entry but "." and "..".
bool IsEmptyDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  // A directory that cannot be opened counts as empty and so does not keep PlanClassArchive from
  // writing.
  if (dir == nullptr) return true;
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

// Equal times are not newer: an input stamped the same as the archive does not force a new one.
bool NewerThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

std::string ArchiveProblem(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("it cannot be read: ") + strerror(errno);
  struct stat info;
  unsigned char header[kHeaderBytes] = {};
  const bool stated = fstat(fd, &info) == 0;
  const ssize_t got = stated ? pread(fd, header, sizeof(header), 0) : -1;
  close(fd);
  if (!stated || got < 0) return "it cannot be read";
  if (!S_ISREG(info.st_mode)) return "it is no file";
  // The magic takes bytes 0 to 3 and the version bytes 8 to 11, so reading both needs 12 bytes.
  if (got < 12 || Little(header, 4) != kDynamicArchiveMagic) {
    return "it is no dynamic class data archive";
  }
  if (Little(header + 8, 4) != kCheckedVersion) return std::string();
  if (static_cast<size_t>(got) < kHeaderBytes) return "it is cut short in its header";
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  for (size_t region = 0; region < kRegions; ++region) {
    const unsigned char* entry = header + kRegionTable + region * kRegionSize;
    const uint64_t offset = Little(entry + kRegionOffset, 8);
    const uint64_t used = Little(entry + kRegionUsed, 8);
    // Testing offset first keeps size - offset from wrapping. With 1000 bytes, offset 900 and used
    // 200, only 100 bytes remain, so the region is cut short.
    if (offset > size || used > size - offset) {
      return "it is cut short: " + std::to_string(size) + " bytes, its regions need " +
             std::to_string(offset + used);
    }
  }
  return std::string();
}

ClassArchivePlan PlanClassArchive(const std::string& file,
                                  const std::vector<std::string>& class_path,
                                  const std::vector<std::string>& inputs) {
  ClassArchivePlan plan;
  plan.file = file;
  struct stat archive;
  if (stat(file.c_str(), &archive) != 0) {
    plan.why = "it does not exist yet";
  } else {
    plan.why = ArchiveProblem(file);
    for (const std::vector<std::string>* list : {&class_path, &inputs}) {
      // Once a reason is found, why is no longer empty and both lists stop, so the first changed
      // entry is the one named.
      for (size_t i = 0; plan.why.empty() && i < list->size(); ++i) {
        struct stat input;
        if (stat((*list)[i].c_str(), &input) == 0 && NewerThan(input, archive)) {
          plan.why = (*list)[i] + " changed after it was made";
        }
      }
    }
    if (plan.why.empty()) {
      plan.vm_option = "-XX:SharedArchiveFile=" + file;
      return plan;
    }
  }
  const std::string dir = ParentDir(file);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    plan.why += "; it cannot be made in " + dir + ": " + strerror(errno);
    return plan;
  }
  for (const std::string& entry : class_path) {
    if (IsDirectory(entry) && !IsEmptyDirectory(entry)) {
      plan.why += "; the Java VM makes none over a class path with a directory that holds files (" +
                  entry + ")";
      return plan;
    }
  }
  plan.create = true;
  // The process id keeps concurrent runs apart, and staying in FILE's directory lets rename
  // replace FILE in one step.
  plan.written = file + ".tmp" + std::to_string(getpid());
  plan.vm_option = "-XX:ArchiveClassesAtExit=" + plan.written;
  return plan;
}

bool FinishClassArchive(const ClassArchivePlan& plan, std::string* error) {
  if (access(plan.written.c_str(), F_OK) != 0) {
    *error = "the Java VM wrote no archive";
    return false;
  }
  if (rename(plan.written.c_str(), plan.file.c_str()) != 0) {
    *error = "cannot move " + plan.written + " to " + plan.file + ": " + strerror(errno);
    // The message is built before this call because unlink may change errno. FILE itself is left
    // as it was.
    unlink(plan.written.c_str());
    return false;
  }
  return true;
}

}  // namespace tbhost
