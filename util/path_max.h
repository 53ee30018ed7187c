// The size of the path buffers of the path, directory and file helpers.

#ifndef TBJAVA_UTIL_PATH_MAX_H_
#define TBJAVA_UTIL_PATH_MAX_H_

// Paths are handled in buffers of this size: at most kTbPathMax - 1 bytes.
constexpr int kTbPathMax = 512;

#endif  // TBJAVA_UTIL_PATH_MAX_H_
