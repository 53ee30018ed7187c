package com.ardenwick.tolbry;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;

/**
 * What a destroyed service left behind, found for the host library's report: the
 * threads and shutdown hooks that belong to its class loader, and, when asked, a
 * late check that the loader was freed. Not part of the service API.
 */
final class ServiceHousekeeping {
  /** Collections the late check lets run before it looks. */
  private static final int COLLECTIONS = 5;

  private ServiceHousekeeping() {}

  /**
   * Finds the threads and shutdown hooks of destroyed services' loaders, with
   * one look at the VM's threads for all of them (no stack is walked).
   *
   * @param loaders the services' class loaders
   * @param hooks the VM's registered shutdown hooks (their keys), or null
   * @param hooksLock the lock that guards {@code hooks}
   * @return for each loader, in order, one line for each finding
   */
  static String[][] leftovers(ClassLoader[] loaders, Map<?, ?> hooks, Object hooksLock) {
    List<List<String>> found = new ArrayList<>();
    for (int i = 0; i < loaders.length; i++) {
      found.add(new ArrayList<>());
    }
    Thread self = Thread.currentThread();
    for (Thread thread : liveThreads()) {
      if (thread == self || !thread.isAlive()) {
        continue;
      }
      for (int i = 0; i < loaders.length; i++) {
        if (belongs(thread, loaders[i])) {
          found.get(i).add("thread \"" + thread.getName() + "\" is still running");
        }
      }
    }
    if (hooks != null) {
      List<Object> registered;
      synchronized (hooksLock) {
        registered = new ArrayList<>(hooks.keySet());
      }
      for (Object hook : registered) {
        if (!(hook instanceof Thread)) {
          continue;
        }
        Thread thread = (Thread) hook;
        for (int i = 0; i < loaders.length; i++) {
          if (belongs(thread, loaders[i])) {
            found.get(i).add(
                "shutdown hook \"" + thread.getName() + "\" (" + thread.getClass().getName()
                    + ") is still registered");
          }
        }
      }
    }
    String[][] lines = new String[loaders.length][];
    for (int i = 0; i < loaders.length; i++) {
      lines[i] = found.get(i).toArray(new String[0]);
    }
    return lines;
  }

  // Every live thread of the VM, from the root thread group.
  private static Thread[] liveThreads() {
    ThreadGroup root = Thread.currentThread().getThreadGroup();
    while (root.getParent() != null) {
      root = root.getParent();
    }
    Thread[] threads = new Thread[root.activeCount() + 16];
    int count;
    while ((count = root.enumerate(threads, true)) == threads.length) {
      threads = new Thread[threads.length * 2];
    }
    return Arrays.copyOf(threads, count);
  }

  /**
   * Checks on a daemon thread of its own, a few collections later, that a
   * destroyed service's loader was freed, and reports it when it was not.
   *
   * @param loader the service's class loader, no longer used by the library
   * @param label how the report names the service
   */
  static void watch(ClassLoader loader, String label) {
    WeakReference<ClassLoader> freed = new WeakReference<>(loader);
    Thread watcher =
        new Thread(
            () -> {
              for (int i = 0; i < COLLECTIONS && freed.get() != null; i++) {
                System.gc();
                try {
                  Thread.sleep(200);
                } catch (InterruptedException e) {
                  return;
                }
              }
              if (freed.get() != null) {
                report(label + ": its class loader was not freed after " + COLLECTIONS
                    + " collections; something outside the service still reaches it");
              }
            },
            "tbjava-leak-check");
    watcher.setDaemon(true);
    watcher.setContextClassLoader(null);
    watcher.start();
  }

  private static boolean belongs(Thread thread, ClassLoader loader) {
    return thread.getClass().getClassLoader() == loader || thread.getContextClassLoader() == loader;
  }

  /** Hands one line to the host library's message channel. */
  private static native void report(String line);
}
