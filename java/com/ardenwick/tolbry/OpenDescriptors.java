package com.ardenwick.tolbry;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;

/**
 * The process's open file descriptors as Linux shows them in {@code
 * /proc/self/fd}: each one's number and what it is open on (a path, or {@code
 * socket:[inode]}, {@code pipe:[inode]}, ...). Empty where there is no such
 * directory. Not part of the service API.
 */
final class OpenDescriptors {
  private static final Path DESCRIPTORS = Paths.get("/proc/self/fd");

  /** What each descriptor open at the time of the look is open on, by number. */
  private final Map<Integer, String> open;

  private OpenDescriptors(Map<Integer, String> open) {
    this.open = open;
  }

  /** Looks at the descriptors open now (the look's own one left out). */
  static OpenDescriptors now() {
    Map<Integer, String> open = new HashMap<>();
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(DESCRIPTORS)) {
      for (Path entry : entries) {
        try {
          open.put(Integer.parseInt(entry.getFileName().toString()), Files.readSymbolicLink(entry).toString());
        } catch (IOException | NumberFormatException e) {
          // Closed meanwhile, or the listing's own descriptor.
        }
      }
    } catch (IOException | UnsupportedOperationException e) {
      // Not Linux: nothing to see.
    }
    open.values().removeIf(target -> target.startsWith("/proc/") && target.endsWith("/fd"));
    return new OpenDescriptors(open);
  }

  Map<Integer, String> all() {
    return open;
  }

  /** Whether {@code descriptor} is open on {@code target} in this look. */
  boolean has(int descriptor, String target) {
    return target.equals(open.get(descriptor));
  }
}
