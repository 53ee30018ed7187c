// TbLog: a log file writer that appends one time-stamped line per message.

#ifndef TBJAVA_FOUNDATION_LOG_H_
#define TBJAVA_FOUNDATION_LOG_H_

#include <string>

#include "foundation/object.h"

// Appends one line per message to a file that it opens and closes for every
// message, so a log file removed while the process runs is created anew by the
// next message. A line is
//   "%016lx - " thread id, "%02d/%02d/%4d - %02d:%02d:%02d - " local day,
//   month, year, hour, minute, second, the message bytes as given, "\n".
// Failures to open or write are silent: the message is lost.
//
// Thread-safe: every operation runs under the object's lock, so lines written
// through one object never interleave. Two objects on one file are not
// coordinated. A write holds the lock while the file is opened, which can take
// a little over 10 seconds when descriptors run short (see Tbfopen).
class TbLog : public TbObject {
 public:
  // No path; writing disabled.
  TbLog();
  // No path; writing enabled as given.
  explicit TbLog(bool enable);
  // Leaves the log file as it is.
  ~TbLog() override;

  void EnableLog(bool enable);

  // Sets the log file. A non-empty path creates or empties the file at once,
  // whether writing is enabled or not; if it cannot be opened, later messages
  // still try to append to it. An empty path discards messages until the next
  // Init.
  void Init(std::string path);

  // Appends one line unless the message is empty, writing is disabled or no
  // path is set.
  void WriteMessage(std::string message);

 private:
  std::string path_;
  bool enabled_;
};

#endif  // TBJAVA_FOUNDATION_LOG_H_
