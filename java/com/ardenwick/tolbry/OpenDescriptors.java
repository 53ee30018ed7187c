package com.ardenwick.tolbry;

import java.io.IOException;
import java.net.Inet6Address;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;

/**
 * The process's open file descriptors as Linux shows them in {@code
 * /proc/self/fd}: each one's number and what it is open on (a path, or {@code
 * socket:[inode]}, {@code pipe:[inode]}, ...), and the addresses of sockets from
 * {@code /proc/net}. Empty where there is no such directory. Not part of the
 * service API.
 */
final class OpenDescriptors {
  private static final Path DESCRIPTORS = Paths.get("/proc/self/fd");
  private static final String SOCKET = "socket:[";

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
    // A loop, not a lambda, as in ServiceHousekeeping.admitted.
    for (Iterator<String> targets = open.values().iterator(); targets.hasNext(); ) {
      String target = targets.next();
      if (target.startsWith("/proc/") && target.endsWith("/fd")) {
        targets.remove();
      }
    }
    return new OpenDescriptors(open);
  }

  Map<Integer, String> all() {
    return open;
  }

  /** Whether {@code descriptor} is open on {@code target} in this look. */
  boolean has(int descriptor, String target) {
    return target.equals(open.get(descriptor));
  }

  static boolean isSocket(String target) {
    return target.startsWith(SOCKET);
  }

  /**
   * What a socket is, from the kernel's tables of sockets: "TCP 127.0.0.1:40312
   * -> 127.0.0.1:5432" (local, then remote), "TCP 127.0.0.1:8080 (listening)",
   * "UDP 0.0.0.0:5353", "Unix socket /run/x.sock"; the descriptor's own text when
   * it is in none of them.
   */
  static String describeSocket(String target) {
    String inode = target.substring(SOCKET.length(), target.length() - 1);
    String[][] tables = {{"tcp", "TCP"}, {"tcp6", "TCP"}, {"udp", "UDP"}, {"udp6", "UDP"}};
    for (String[] table : tables) {
      for (String line : lines("/proc/net/" + table[0])) {
        String[] columns = line.trim().split("\\s+");
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (columns.length > 9 && columns[9].equals(inode)) {
          String text = table[1] + " " + address(columns[1]);
          if (table[1].equals("TCP") && columns[3].equals(LISTENING)) {
            return text + " (listening)";
          }
          return columns[2].endsWith(":0000") ? text : text + " -> " + address(columns[2]);
        }
      }
    }
    for (String line : lines("/proc/net/unix")) {
      String[] columns = line.trim().split("\\s+");
      // Num RefCount Protocol Flags Type St Inode Path
      if (columns.length > 6 && columns[6].equals(inode)) {
        return "Unix socket" + (columns.length > 7 ? " " + columns[7] : "");
      }
    }
    return target;
  }

  /** The state of a listening TCP socket in /proc/net/tcp. */
  private static final String LISTENING = "0A";

  private static List<String> lines(String file) {
    try {
      return Files.readAllLines(Paths.get(file), StandardCharsets.US_ASCII);
    } catch (IOException e) {
      return List.of();
    }
  }

  /**
   * An address of /proc/net/tcp as "127.0.0.1:5432" or "[::1]:5432": hexadecimal,
   * the address as the kernel stores it (four bytes, or sixteen as four words,
   * each in the machine's little-endian order), a colon, the port. An IPv4
   * address mapped into IPv6 reads as IPv4.
   */
  static String address(String text) {
    int colon = text.indexOf(':');
    if (colon < 0 || (colon != 8 && colon != 32)) {
      return text;
    }
    byte[] bytes = new byte[colon / 2];
    for (int word = 0; word < bytes.length / 4; word++) {
      for (int i = 0; i < 4; i++) {
        int at = 8 * word + 2 * (3 - i);
        bytes[4 * word + i] = (byte) Integer.parseInt(text.substring(at, at + 2), 16);
      }
    }
    int port = Integer.parseInt(text.substring(colon + 1), 16);
    try {
      InetAddress address = InetAddress.getByAddress(bytes);
      String host = address.getHostAddress();
      return (address instanceof Inet6Address ? "[" + host + "]" : host) + ":" + port;
    } catch (UnknownHostException e) {
      return text;
    }
  }
}
