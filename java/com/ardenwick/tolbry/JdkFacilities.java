package com.ardenwick.tolbry;

import java.util.List;

/**
 * Keeps the JDK's own threads and singletons from holding a service's class
 * loader. A thread takes its context loader from the thread that makes it, and a
 * facility that starts threads or notes a loader on first use keeps what the
 * first user had: when that is a service, the JDK holds the service's loader for
 * the life of the VM.
 *
 * <p>The host library prepares two of them when the VM is made, before any
 * service's code runs, with a class it carries itself: the process reaper's pool
 * gets a thread factory that gives its threads the system loader (they expire
 * after a minute idle and are made again by whoever starts the next process, so
 * starting one in advance is not enough), and the driver manager loads the
 * drivers of the VM's class path with the system loader as context loader. What
 * costs more to start, or is seldom used, is released when services are
 * destroyed instead ({@link #release}, {@link #releaseSingletons}): a JDK thread
 * or shutdown hook that holds a service's loader is reset to the system loader,
 * and so are AWT's application contexts and event queues; ImageIO's registry
 * forgets the service. Not part of the service API.
 */
final class JdkFacilities {
  private final JdkInternals jdk;
  private final Object reaperPool;
  private final Thread prefsTimer;

  /** What the JDK has made so far, looked at once for a batch of services. */
  JdkFacilities(JdkInternals jdk) {
    this.jdk = jdk;
    this.reaperPool = jdk.reaperPoolIfMade();
    this.prefsTimer = jdk.prefsTimerThread();
  }

  /**
   * Resets {@code thread} when it is the JDK's and holds {@code loader} (or a
   * loader below it): as context loader, or, for a JDK timer or pool known to
   * be made from whatever called first, through its inherited access-control
   * context.
   *
   * @param hook whether the thread is a registered shutdown hook
   * @return the report line, or null when the thread was left alone
   */
  String release(Thread thread, ClassLoader loader, boolean hook) {
    boolean context = ServiceHousekeeping.within(thread.getContextClassLoader(), loader);
    if (!context && !(isKnown(thread) && jdk.madeBy(thread, loader))) {
      return null;
    }
    if (!isJdks(thread, loader)) {
      return null;
    }
    if (context) {
      thread.setContextClassLoader(ClassLoader.getSystemClassLoader());
    }
    jdk.forgetDomains(thread, loader);
    return "the JDK's " + (hook ? "shutdown hook" : "thread") + " \"" + thread.getName() + "\" held its class "
        + "loader" + (context ? " as context loader" : "") + "; reset to the system class loader";
  }

  /**
   * Whether the thread belongs to the JDK: its class and what it runs are the
   * JDK's, and either it is a thread of a JDK timer or pool known here, or no
   * code of {@code loader} made it (the JDK makes its own threads in privileged
   * blocks; a thread, executor or timer that a service starts has the service's
   * classes in its inherited context). On a JDK whose threads keep no such
   * context, a thread of the JDK's classes running the JDK's code is the JDK's
   * whoever started it: an executor or timer of the service's is then reset too.
   */
  private boolean isJdks(Thread thread, ClassLoader loader) {
    if (!isJdkClass(thread.getClass())) {
      return false;
    }
    Runnable target = jdk.target(thread);
    if (target != null && !isJdkClass(target.getClass())) {
      return false;
    }
    return isKnown(thread) || !jdk.madeBy(thread, loader);
  }

  private boolean isKnown(Thread thread) {
    return thread == prefsTimer || (reaperPool != null && jdk.worksFor(jdk.target(thread), reaperPool));
  }

  /**
   * Releases the loader from the JDK's singletons that note one: AWT's
   * application contexts and their event queues, which take the context loader
   * of whoever uses AWT first, and ImageIO's registry, which deregisters the
   * service's providers and forgets the service's classes in the access-control
   * contexts it took when its providers were registered during a service call.
   *
   * @param lines where the report lines go
   */
  void releaseSingletons(ClassLoader loader, List<String> lines) {
    ClassLoader system = ClassLoader.getSystemClassLoader();
    for (Object context : jdk.appContexts()) {
      if (ServiceHousekeeping.within(jdk.appContextLoader(context), loader)) {
        jdk.setAppContextLoader(context, system);
        lines.add("the JDK's AWT application context held its class loader; reset to the system class loader");
      }
      for (Object queue : jdk.eventQueues(context)) {
        if (ServiceHousekeeping.within(jdk.eventQueueLoader(queue), loader)) {
          jdk.setEventQueueLoader(queue, system);
          lines.add("the JDK's AWT event queue held its class loader; reset to the system class loader");
        }
      }
    }
    Object registry = jdk.imageIORegistry();
    if (registry != null) {
      ImageIORegistry.release(jdk, registry, loader, lines);
    }
  }

  /** ImageIO's part, a class of its own: loaded only once ImageIO was used, so where there is one. */
  private static final class ImageIORegistry {
    private ImageIORegistry() {}

    static void release(JdkInternals jdk, Object found, ClassLoader loader, List<String> lines) {
      if (found instanceof javax.imageio.spi.ServiceRegistry) {
        release(jdk, (javax.imageio.spi.ServiceRegistry) found, loader, lines);
      }
    }

    private static void release(
        JdkInternals jdk, javax.imageio.spi.ServiceRegistry registry, ClassLoader loader, List<String> lines) {
      int providers = 0;
      for (java.util.Iterator<Class<?>> categories = registry.getCategories(); categories.hasNext(); ) {
        Class<?> category = categories.next();
        List<Object> own = new java.util.ArrayList<>();
        registry.getServiceProviders(category, false).forEachRemaining(own::add);
        for (Object provider : own) {
          if (ServiceHousekeeping.within(provider.getClass().getClassLoader(), loader)) {
            registry.deregisterServiceProvider(provider);
            providers++;
          }
        }
      }
      int contexts = 0;
      for (java.util.Map<Object, Object> noted : jdk.imageIOContexts(registry)) {
        for (java.util.Map.Entry<Object, Object> entry : noted.entrySet()) {
          Object kept = jdk.withoutDomains(entry.getValue(), loader);
          if (kept != null) {
            entry.setValue(kept);
            contexts++;
          }
        }
      }
      if (providers > 0) {
        lines.add("the JDK's ImageIO registry held " + providers + " of its providers; deregistered");
      }
      if (contexts > 0) {
        lines.add("the JDK's ImageIO registry held its class loader in the access-control contexts of "
            + contexts + " providers; released");
      }
    }
  }

  static boolean isJdkClass(Class<?> type) {
    ClassLoader loader = type.getClassLoader();
    return loader == null || loader == ClassLoader.getPlatformClassLoader();
  }
}
