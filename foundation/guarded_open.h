// Tbfopen: the one way the foundation and utility code opens a file.

#ifndef TBJAVA_FOUNDATION_GUARDED_OPEN_H_
#define TBJAVA_FOUNDATION_GUARDED_OPEN_H_

#include <cstdio>

// fopen(path, mode) whose stream is close-on-exec from the moment it exists.
// A failure for want of descriptors or memory (EMFILE, ENFILE, ENOMEM) is
// retried every half second until more than 10 seconds have passed; any other
// failure returns null at once with errno as fopen left it.
// The caller owns the stream and closes it with fclose. Thread-safe.
FILE* Tbfopen(const char* path, const char* mode);

// The retry of Tbfopen: a pause of this many microseconds between tries, for
// as long as no more than this many whole seconds have passed.
constexpr long kTbOpenRetryPauseMicros = 500000;
constexpr long kTbOpenRetrySeconds = 10;

#endif  // TBJAVA_FOUNDATION_GUARDED_OPEN_H_
