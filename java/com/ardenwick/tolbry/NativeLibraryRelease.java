package com.ardenwick.tolbry;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The native libraries of destroyed services' class loaders, for the host library,
 * which waits until the JDK has unloaded them before it loads a service again: the
 * JDK refuses to load a library that another class loader, alive or not yet
 * collected, still has loaded. The host library hands in the JDK's own records
 * (private to {@code java.base}, which JNI reads). Not part of the service API.
 */
final class NativeLibraryRelease {
  private NativeLibraryRelease() {}

  /**
   * The names of the native libraries that a class loader has loaded.
   *
   * @param libraries the loader's libraries by name, as the JDK keeps them
   * @return their names (absolute paths)
   */
  static String[] names(Map<String, ?> libraries) {
    return libraries.keySet().toArray(new String[0]);
  }

  /**
   * Which of the libraries named the JDK still counts as loaded by some class loader.
   *
   * @param loaded the JDK's names of every library loaded, guarded by itself
   * @param names the libraries asked about
   * @return those of {@code names} still loaded
   */
  static String[] stillLoaded(Set<String> loaded, String[] names) {
    List<String> found = new ArrayList<>();
    synchronized (loaded) {
      for (String name : names) {
        if (loaded.contains(name)) {
          found.add(name);
        }
      }
    }
    return found.toArray(new String[0]);
  }

  /**
   * What can be told of who keeps a class loader alive: the threads that hold it.
   *
   * @param loader the class loader
   * @return one text for each thread that holds it, for a reason
   */
  static String[] holders(ClassLoader loader) {
    List<String> found = new ArrayList<>();
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread.getClass().getClassLoader() == loader) {
        found.add("thread \"" + thread.getName() + "\" (its class is the service's)");
      } else if (thread.getContextClassLoader() == loader) {
        found.add("thread \"" + thread.getName() + "\" (the loader is its context class loader)");
      }
    }
    return found.toArray(new String[0]);
  }
}
