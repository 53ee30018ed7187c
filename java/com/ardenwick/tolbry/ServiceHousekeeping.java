package com.ardenwick.tolbry;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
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
   * Finds the threads and shutdown hooks of a service's loader.
   *
   * @param loader the service's class loader
   * @param hooks the VM's registered shutdown hooks (their keys), or null
   * @param hooksLock the lock that guards {@code hooks}
   * @return one line for each finding
   */
  static String[] leftovers(ClassLoader loader, Map<?, ?> hooks, Object hooksLock) {
    List<String> found = new ArrayList<>();
    Thread self = Thread.currentThread();
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread != self && thread.isAlive() && belongs(thread, loader)) {
        found.add("thread \"" + thread.getName() + "\" is still running");
      }
    }
    if (hooks != null) {
      List<Object> registered;
      synchronized (hooksLock) {
        registered = new ArrayList<>(hooks.keySet());
      }
      for (Object hook : registered) {
        if (hook instanceof Thread && belongs((Thread) hook, loader)) {
          Thread thread = (Thread) hook;
          found.add(
              "shutdown hook \"" + thread.getName() + "\" (" + thread.getClass().getName()
                  + ") is still registered");
        }
      }
    }
    return found.toArray(new String[0]);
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
