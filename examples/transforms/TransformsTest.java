package examples;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.testing.TestHost;
import com.ardenwick.tolbry.testing.TestHost.Header;
import com.ardenwick.tolbry.testing.TestHost.ServiceError;
import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.List;
import org.junit.Test;

/**
 * Unit tests of the Transforms service in a plain Java VM, with TestHost. Here the
 * VM's system class loader sees the service's jar (it is on the class path), so the
 * shared pool finds the transforms with or without ServiceExecutors; a context
 * loader that sees nothing of the service, installed by the test, shows that the
 * service's tasks take the caller's loader. Run by `make test` (ExampleTransforms).
 */
public class TransformsTest {
  private static final String NOT_FOUND =
      "No transform found: the pool thread's context class loader does not see the jar";

  @Test
  public void transformsEveryWordOnThePoolInTheirOrder() {
    TestHost host = new TestHost().withParameter("words", " Ada  Grace Linus ");
    assertTrue(host.runCommand(new Transforms()));
    assertEquals(List.of(
        new Header("X-Transformed", "Ada: upper=ADA reversed=adA"),
        new Header("X-Transformed", "Grace: upper=GRACE reversed=ecarG"),
        new Header("X-Transformed", "Linus: upper=LINUS reversed=suniL")), host.headers());
    assertEquals(List.of(), host.errors());
  }

  @Test
  public void refusesACommandWithoutWords() {
    for (String words : new String[] {null, "", "   "}) {
      TestHost host = new TestHost();
      if (words != null) {
        host.withParameter("words", words);
      }
      assertFalse(words, host.runCommand(new Transforms()));
      assertEquals(words,
          List.of(new ServiceError("The parameter words is missing or empty", 1, "", "")),
          host.errors());
      assertEquals(words, List.of(), host.headers());
    }
  }

  // Runs one command for "Ada" with `loader` as the test thread's context loader.
  private static TestHost commandWithContextLoader(ClassLoader loader, String pool) {
    TestHost host = new TestHost().withParameter("words", "Ada").withParameter("pool", pool);
    Thread thread = Thread.currentThread();
    ClassLoader saved = thread.getContextClassLoader();
    thread.setContextClassLoader(loader);
    try {
      host.runCommand(new Transforms());
    } finally {
      thread.setContextClassLoader(saved);
    }
    return host;
  }

  @Test
  public void theTasksTakeTheCallersContextLoaderUnlessThePoolIsPlain() throws IOException {
    // Sees the platform's classes only: no META-INF/services/examples.Transform.
    try (URLClassLoader blind =
        new URLClassLoader(new URL[0], ClassLoader.getPlatformClassLoader())) {
      TestHost wrapped = commandWithContextLoader(blind, "");
      assertEquals(List.of(new ServiceError(NOT_FOUND, 2, "Transforms.Command", "")),
          wrapped.errors());
      assertEquals(List.of(), wrapped.headers());

      // The plain pool ignores the caller's loader: its threads have the system
      // loader, which here sees the jar.
      TestHost plain = commandWithContextLoader(blind, "plain");
      assertEquals(List.of(), plain.errors());
      assertEquals(List.of(new Header("X-Transformed", "Ada: upper=ADA reversed=adA")),
          plain.headers());
    }
  }
}
