package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertSame;

import java.net.URL;
import java.net.URLClassLoader;
import org.junit.Test;

/**
 * ServiceStats in a plain VM: without the host library a thread's context loader is
 * never a service's, so the figures are the inactive object's and no native is
 * called (an unbound native would throw).
 */
public class ServiceStatsTest {
  @Test
  public void outsideTheHostLibraryTheFiguresAreInactiveAndZero() {
    ServiceStats stats = ServiceStats.current();
    assertFalse(stats.isActive());
    assertEquals("", stats.name());
    assertEquals(0, stats.begun());
    assertEquals(0, stats.failed());
    for (ServiceStats.Failure failure : ServiceStats.Failure.values()) {
      assertEquals(0, stats.failed(failure));
    }
    assertEquals(0, stats.inFlight());
    assertEquals(0, stats.p99Nanos());
    assertEquals(0, stats.cpuNanos());
    assertEquals(0, stats.tasks());
  }

  @Test
  public void aLoaderOfItsOwnIsNoService() throws Exception {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    try (URLClassLoader loader = new URLClassLoader(new URL[0])) {
      thread.setContextClassLoader(loader);
      assertSame(ServiceStats.current(), ServiceStats.current());
      assertFalse(ServiceStats.current().isActive());
      // A wrapped task of such a loader belongs to no service: it reaches no native.
      ServiceExecutors.wrapRunnable(() -> {}, loader).run();
    } finally {
      thread.setContextClassLoader(previous);
    }
  }
}
