package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;

import com.ardenwick.tolbry.testing.TestHost;
import java.io.File;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import org.junit.Test;

/**
 * tolbry.jar holds the kit and names the project's version (the build passes it as
 * tbjava.version).
 */
public class ArchiveManifestTest {
  private static File jarOf(Class<?> cls) throws Exception {
    return new File(cls.getProtectionDomain().getCodeSource().getLocation().toURI());
  }

  @Test
  public void theArchiveCarriesTheProjectVersion() throws Exception {
    String version = System.getProperty("tbjava.version");
    assertNotNull("the build passes -Dtbjava.version", version);
    File jar = jarOf(ServiceCommand.class);
    assertEquals("tolbry.jar", jar.getName());
    assertEquals("the kit is part of tolbry.jar", jar, jarOf(TestHost.class));
    try (JarFile file = new JarFile(jar)) {
      assertNotNull(jar + " has no manifest", file.getManifest());
      Attributes attributes = file.getManifest().getMainAttributes();
      assertEquals(version, attributes.getValue(Attributes.Name.IMPLEMENTATION_VERSION));
      assertEquals("tbjava", attributes.getValue(Attributes.Name.IMPLEMENTATION_TITLE));
    }
  }
}
