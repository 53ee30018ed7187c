package com.ardenwick.tolbry.testing;

import java.nio.file.Path;
import java.util.Objects;
import org.junit.rules.ExternalResource;

/**
 * A JUnit 4 rule that starts a service for each test as the host does and stops it
 * afterwards: before the test it loads the service through a fresh class loader
 * ({@link TestHost#load(String, Path, String)}) and runs its {@code Init}; after
 * the test it runs {@code Exit} and closes the loader. A false {@code Init} or
 * {@code Exit} fails the test.
 *
 * <pre>{@code
 * public class GreeterServiceTest {
 *   private final TestHost host = new TestHost().withParameter("NAME", "Ada");
 *
 *   @Rule
 *   public final ServiceRule greeter =
 *       new ServiceRule(host, "greeter", Path.of("target/classes"), "com.example.Greeter");
 *
 *   @Test
 *   public void greets() {
 *     assertTrue(greeter.service().command());
 *     assertEquals("Hello, Ada", host.headers().get(0).value());
 *   }
 * }
 * }</pre>
 */
public final class ServiceRule extends ExternalResource {
  private final TestHost host;
  private final String serviceName;
  private final Path location;
  private final String className;
  private TestHost.LoadedService service;

  /**
   * Describes the service that the rule starts for each test.
   *
   * @param host the host that serves the service's calls
   * @param serviceName the name under which the host runs it
   * @param location its directory or jar
   * @param className its class, fully qualified
   */
  public ServiceRule(TestHost host, String serviceName, Path location, String className) {
    this.host = Objects.requireNonNull(host, "host");
    this.serviceName = Objects.requireNonNull(serviceName, "serviceName");
    this.location = Objects.requireNonNull(location, "location");
    this.className = Objects.requireNonNull(className, "className");
  }

  /**
   * Returns the started service of the running test.
   *
   * @return the service, loaded and initialised
   * @throws IllegalStateException outside a test that the rule runs
   */
  public TestHost.LoadedService service() {
    if (service == null) {
      throw new IllegalStateException("the service " + serviceName + " runs only during a test");
    }
    return service;
  }

  @Override
  protected void before() {
    TestHost.LoadedService loaded = host.load(serviceName, location, className);
    boolean started = false;
    try {
      started = loaded.init();
    } finally {
      if (!started) {
        loaded.close();
      }
    }
    if (!started) {
      throw new AssertionError("Init of the service " + serviceName + " (" + className
          + ") returned false");
    }
    service = loaded;
  }

  @Override
  protected void after() {
    TestHost.LoadedService started = service;
    service = null;
    if (started == null) {
      return;
    }
    boolean stopped;
    try {
      stopped = started.exit();
    } finally {
      started.close();
    }
    if (!stopped) {
      throw new AssertionError("Exit of the service " + serviceName + " (" + className
          + ") returned false");
    }
  }
}
