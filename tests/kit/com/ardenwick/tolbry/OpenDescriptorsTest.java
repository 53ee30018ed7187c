package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;

import org.junit.Test;

/** The addresses of the kernel's tables of sockets, as the reports of left-open sockets show them. */
public class OpenDescriptorsTest {
  @Test
  public void readsAddressesAsTheKernelWritesThem() {
    String[][] cases = {
      // /proc/net/tcp: four bytes in little-endian order, then the port
      {"0100007F:1538", "127.0.0.1:5432"},
      {"00000000:07E8", "0.0.0.0:2024"},
      {"0A01A8C0:0050", "192.168.1.10:80"},
      // /proc/net/tcp6: four words, each in little-endian order
      {"00000000000000000000000001000000:1F90", "[0:0:0:0:0:0:0:1]:8080"},
      {"000080FE00000000FF0302A0FE6B1AAC:0016", "[fe80:0:0:0:a002:3ff:ac1a:6bfe]:22"},
      // an IPv4 address mapped into IPv6 reads as IPv4
      {"0000000000000000FFFF00000100007F:C5EE", "127.0.0.1:50670"},
      // what is not an address stays as it is
      {"garbage", "garbage"},
      {"0100007F", "0100007F"},
    };
    for (String[] c : cases) {
      assertEquals(c[0], c[1], OpenDescriptors.address(c[0]));
    }
  }
}
