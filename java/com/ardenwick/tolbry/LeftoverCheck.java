package com.ardenwick.tolbry;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * What a batch of destroyed services seemed to leave behind, looked at again
 * after a grace period on a daemon thread of its own, so that the destroying
 * call does not wait: a thread that has ended by then, a shutdown hook that was
 * removed and a descriptor that was closed are not reported (libraries that shut
 * down cleanly often end their last thread a moment after their service's
 * {@code Exit}). With the leak check on, a few collections follow, and each
 * loader still reachable is reported with a path from a GC root to it. Holds
 * nothing of a service strongly. Not part of the service API.
 */
final class LeftoverCheck implements Runnable {
  /** The grace period, in milliseconds: {@code -Dtbjava.leftoverGraceMillis}, 2000 by default. */
  static final long GRACE_MILLIS = Math.max(0, Long.getLong("tbjava.leftoverGraceMillis", 2000));

  /** Collections the leak check lets run before it looks. */
  static final int COLLECTIONS = 5;

  /** Links of a path that the report shows at most. */
  private static final int PATH_LINKS = 12;

  /** The name of the check's thread. */
  static final String THREAD_NAME = "tbjava-leftover-check";

  /** Checks not yet done, which each look at the descriptors updates. */
  private static final List<LeftoverCheck> pending = new ArrayList<>();

  /** One service of the batch. */
  private static final class Service {
    final String label;
    final WeakReference<ClassLoader> loader;
    final List<WeakReference<Thread>> threads = new ArrayList<>();
    // JDK threads whose hold on the loader was reset, with their report.
    final List<WeakReference<Thread>> resetThreads = new ArrayList<>();
    final List<String> resetLines = new ArrayList<>();
    final List<WeakReference<Thread>> hooks = new ArrayList<>();
    final List<String> hookNames = new ArrayList<>();
    // Descriptors it seemed to leave open: number -> what they are open on.
    final Map<Integer, String> files;
    final Map<Integer, String> sockets;

    Service(String label, ClassLoader loader, Map<Integer, String> files, Map<Integer, String> sockets) {
      this.label = label;
      this.loader = new WeakReference<>(loader);
      this.files = files;
      this.sockets = sockets;
    }
  }

  private final List<Service> services = new ArrayList<>();
  private final boolean checkLeaks;
  private final Map<?, ?> hooks;
  private final Object hooksLock;
  private final long due;

  LeftoverCheck(boolean checkLeaks, Map<?, ?> hooks, Object hooksLock) {
    this.checkLeaks = checkLeaks;
    this.hooks = hooks;
    this.hooksLock = hooksLock;
    this.due = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(GRACE_MILLIS);
  }

  /**
   * Adds a service of the batch.
   *
   * @param files descriptors of its own files open now that were not open when
   *     it was initialised
   * @param sockets sockets open now that were not open when it was initialised
   * @return its index, for {@link #thread} and {@link #hook}
   */
  int add(String label, ClassLoader loader, Map<Integer, String> files, Map<Integer, String> sockets) {
    services.add(new Service(label, loader, files, sockets));
    return services.size() - 1;
  }

  void thread(int service, Thread thread) {
    services.get(service).threads.add(new WeakReference<>(thread));
  }

  /**
   * A JDK thread that held the service's loader and was reset: {@code line} is
   * reported when the thread still runs after the grace period (a pool's worker
   * often ends a moment after the service shut its pool down). A null line
   * stands for a thread that was running a task given to ServiceExecutors,
   * which puts its context loader back when the task ends (a task may finish
   * its work, and so the service's call, before that): it is reported only
   * when it still runs such a task then, with {@link #taskLine}.
   */
  void resetThread(int service, Thread thread, String line) {
    services.get(service).resetThreads.add(new WeakReference<>(thread));
    services.get(service).resetLines.add(line);
  }

  void hook(int service, Thread hook, String description) {
    services.get(service).hooks.add(new WeakReference<>(hook));
    services.get(service).hookNames.add(description);
  }

  /** Starts the check when there is anything to look at again. */
  void start() {
    boolean anything = checkLeaks;
    for (Service service : services) {
      anything |= !service.threads.isEmpty() || !service.resetThreads.isEmpty() || !service.hooks.isEmpty()
          || !service.files.isEmpty();
    }
    if (!anything) {
      return;
    }
    synchronized (pending) {
      pending.add(this);
    }
    // No inherited thread-local values: they could hold a service's loader.
    Thread thread = new Thread(null, this, THREAD_NAME, 0, false);
    thread.setDaemon(true);
    thread.setContextClassLoader(null);
    thread.start();
  }

  /**
   * Forgets, in every pending check, the descriptors that a new look shows
   * closed or open on something else: their number may be given to another file
   * before the check looks again.
   */
  static void observed(OpenDescriptors now) {
    synchronized (pending) {
      for (LeftoverCheck check : pending) {
        for (Service service : check.services) {
          service.files.entrySet().removeIf(open -> !now.has(open.getKey(), open.getValue()));
          service.sockets.entrySet().removeIf(open -> !now.has(open.getKey(), open.getValue()));
        }
      }
    }
  }

  @Override
  public void run() {
    try {
      long wait;
      while ((wait = due - System.nanoTime()) > 0) {
        TimeUnit.NANOSECONDS.sleep(wait);
      }
      observed(OpenDescriptors.now());
      synchronized (pending) {
        pending.remove(this);
      }
      for (Service service : services) {
        reportLeftovers(service);
      }
      if (checkLeaks) {
        checkLoaders();
      }
    } catch (InterruptedException e) {
      synchronized (pending) {
        pending.remove(this);
      }
    }
  }

  private void reportLeftovers(Service service) {
    for (int i = 0; i < service.resetThreads.size(); i++) {
      Thread thread = service.resetThreads.get(i).get();
      String line = service.resetLines.get(i);
      if (thread == null || !thread.isAlive()) {
        continue;
      }
      if (line == null) {
        // Still in the task, its context loader is the one it was reset to; a
        // task of another service that the thread took since runs with that
        // service's loader.
        if (!ServiceExecutors.runsTask(thread)
            || thread.getContextClassLoader() != ClassLoader.getSystemClassLoader()) {
          continue;
        }
        line = taskLine(thread);
      }
      ServiceHousekeeping.report(service.label + " left behind: " + line);
    }
    for (WeakReference<Thread> reference : service.threads) {
      Thread thread = reference.get();
      if (thread != null && thread.isAlive()) {
        ServiceHousekeeping.report(service.label + " left behind: thread \"" + thread.getName() + "\" is still running");
      }
    }
    List<Object> registered = new ArrayList<>();
    if (hooks != null) {
      synchronized (hooksLock) {
        registered.addAll(hooks.keySet());
      }
    }
    for (int i = 0; i < service.hooks.size(); i++) {
      Thread hook = service.hooks.get(i).get();
      if (hook != null && registered.stream().anyMatch(each -> each == hook)) {
        ServiceHousekeeping.report(
            service.label + " left behind: shutdown hook " + service.hookNames.get(i) + " is still registered");
      }
    }
    service.files.forEach(
        (descriptor, path) ->
            ServiceHousekeeping.report(service.label + " left behind: the file " + path
                + " is still open (descriptor " + descriptor + ")"));
  }

  static String taskLine(Thread thread) {
    return "the JDK's thread \"" + thread.getName() + "\" still runs a task given to ServiceExecutors"
        + " while the service ran; its context loader was reset to the system class loader";
  }

  private void checkLoaders() throws InterruptedException {
    for (int i = 0; i < COLLECTIONS && anyLoaderLeft(); i++) {
      System.gc();
      Thread.sleep(200);
    }
    List<Service> left = new ArrayList<>();
    for (Service service : services) {
      if (service.loader.get() != null) {
        left.add(service);
      }
    }
    if (left.isEmpty()) {
      return;
    }
    String[] paths = null;
    try {
      WeakReference<?>[] loaders = new WeakReference<?>[left.size()];
      for (int i = 0; i < loaders.length; i++) {
        loaders[i] = left.get(i).loader;
      }
      paths = ServiceHousekeeping.pathsFromRoots(loaders, PATH_LINKS);
    } catch (UnsatisfiedLinkError e) {
      // No heap walk: the loaders are reported without their paths.
    }
    OpenDescriptors now = OpenDescriptors.now();
    for (int i = 0; i < left.size(); i++) {
      Service service = left.get(i);
      String path = paths != null && i < paths.length ? paths[i] : null;
      if (path != null && path.isEmpty() && freedByMoreCollections(service)) {
        continue;  // no strong path from a root: it was on its way out
      }
      ServiceHousekeeping.report(service.label + ": its class loader was not freed after " + COLLECTIONS
          + " collections; something outside the service still reaches it"
          + (path == null || path.isEmpty() ? "" : ": " + path));
      service.sockets.forEach(
          (descriptor, socket) -> {
            if (now.has(descriptor, socket)) {
              ServiceHousekeeping.report(service.label + " left behind: the socket "
                  + OpenDescriptors.describeSocket(socket) + ", opened while it ran, is still open (descriptor "
                  + descriptor + ")");
            }
          });
    }
  }

  /**
   * Whether a loader that the heap walk found no path to is freed by a few more collections: on a
   * slow run a JDK thread that was reset may drop its last reference only after the first ones.
   */
  private static boolean freedByMoreCollections(Service service) throws InterruptedException {
    for (int i = 0; i < COLLECTIONS && service.loader.get() != null; i++) {
      System.gc();
      Thread.sleep(200);
    }
    return service.loader.get() == null;
  }

  private boolean anyLoaderLeft() {
    for (Service service : services) {
      if (service.loader.get() != null) {
        return true;
      }
    }
    return false;
  }
}
