package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertThrows;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.Test;

/**
 * Run last in every JUnit run of the build: the tests before it ran in a VM that
 * never loaded the host library, whose natives are not bound, and left no host
 * binding open.
 */
public class NoNativeLibraryTest {
  @Test
  public void theHostLibraryIsNotMapped() throws IOException {
    String maps = Files.readString(Path.of("/proc/self/maps"));
    assertFalse("libtbjava is mapped into the test VM", maps.contains("libtbjava"));
  }

  @Test
  public void theNativesAreNotBound() {
    assertThrows(UnsatisfiedLinkError.class, tbcmd::Int_GetCommandHandle);
    assertThrows(UnsatisfiedLinkError.class, tbsint::Int_GetCommandHandle);
  }

  @Test
  public void noBindingIsLeftOpen() {
    assertEquals(0, HostBinding.openCount);
    // So the API takes the natives' path again, which is unbound here.
    assertThrows(UnsatisfiedLinkError.class, ServiceCommand::current);
    assertThrows(UnsatisfiedLinkError.class, ServiceInterface::current);
  }
}
