package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;

import com.ardenwick.tolbry.testing.TestHost;
import java.io.File;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import org.junit.Test;

/**
 * tolbry.jar and its test kit tolbry-testing.jar each name the project's version
 * (the build passes it as tbjava.version), and the kit is in the kit's jar only:
 * the runtime that a host puts on its VM's class path carries no test code.
 */
public class ArchiveManifestTest {
  private static File jarOf(Class<?> cls) throws Exception {
    return new File(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
  }

  private static void assertVersioned(File jar) throws Exception {
    String version = System.getProperty("tbjava.version");
    assertNotNull("the build passes -Dtbjava.version", version);
    try (JarFile file = new JarFile(jar)) {
      assertNotNull(jar + " has no manifest", file.getManifest());
      Attributes attributes = file.getManifest().getMainAttributes();
      assertEquals(jar.getName(), version,
          attributes.getValue(Attributes.Name.IMPLEMENTATION_VERSION));
      assertEquals(jar.getName(), "tbjava",
          attributes.getValue(Attributes.Name.IMPLEMENTATION_TITLE));
    }
  }

  @Test
  public void theArchivesCarryTheProjectVersion() throws Exception {
    File runtime = jarOf(ServiceCommand.class);
    File kit = jarOf(TestHost.class);
    assertEquals("tolbry.jar", runtime.getName());
    assertEquals("tolbry-testing.jar", kit.getName());
    assertVersioned(runtime);
    assertVersioned(kit);
  }

  @Test
  public void theRuntimeHoldsNoTestCode() throws Exception {
    try (JarFile file = new JarFile(jarOf(ServiceCommand.class))) {
      assertNull(file.getEntry("com/ardenwick/tolbry/testing/TestHost.class"));
      assertNull(file.getEntry("com/ardenwick/tolbry/testing/ServiceRule.class"));
      assertNotNull(file.getEntry("com/ardenwick/tolbry/Service.class"));
    }
  }
}
