package com.ardenwick.tolbry;

import java.io.Closeable;
import java.io.IOException;
import java.lang.invoke.MethodHandles;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.CodeSource;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.WeakHashMap;

/**
 * The housekeeping around services' class loaders, called by the host library:
 * a look at the open descriptors when a service is admitted, and, when services
 * are destroyed, the JDK's threads and caches released from their loaders
 * ({@link JdkFacilities}) and what they left behind found and, after a grace
 * period, reported ({@link LeftoverCheck}). Not part of the service API.
 */
final class ServiceHousekeeping {
  /** The JDK's internals, once the VM is prepared; null before, or without the trusted lookup. */
  private static volatile JdkInternals jdk;

  /** The descriptors open when each live service was admitted, by its loader. */
  private static final Map<ClassLoader, Set<String>> admitted = new WeakHashMap<>();

  private ServiceHousekeeping() {}

  /**
   * Takes the VM's trusted lookup, once, when the VM is made.
   *
   * @param trusted the VM's trusted lookup, or null
   */
  static void trust(MethodHandles.Lookup trusted) {
    if (trusted != null) {
      jdk = new JdkInternals(trusted);
    }
  }

  /**
   * Names a service's loader after the service, and notes the descriptors open
   * before its {@code Init}, so that the ones its destruction finds open can be
   * told from older ones.
   */
  static void admitted(ClassLoader loader, String name) {
    if (loader instanceof ServiceClassLoader) {
      ((ServiceClassLoader) loader).serve(name);
    }
    OpenDescriptors now = OpenDescriptors.now();
    LeftoverCheck.observed(now);
    Set<String> open = new HashSet<>();
    // A loop, not a lambda: the first call of a lambda bootstraps its call
    // site, on the way to every first service's Init.
    for (Map.Entry<Integer, String> descriptor : now.all().entrySet()) {
      open.add(descriptor.getKey() + " " + descriptor.getValue());
    }
    synchronized (admitted) {
      admitted.put(loader, open);
    }
  }

  /**
   * Releases destroyed services' loaders from the JDK's threads, singletons and
   * caches, closes the loaders, and finds what the services left behind, with
   * one look at the VM's threads for all of them (no stack is walked): threads
   * and shutdown hooks of their loaders and descriptors of their files are looked
   * at again after the grace period, and reported then if they are still there.
   *
   * @param loaders the services' class loaders
   * @param labels how the reports name each service
   * @param hooks the VM's registered shutdown hooks (their keys), or null
   * @param hooksLock the lock that guards {@code hooks}
   * @param checkLeaks whether to check, after that, that the loaders were freed
   * @return for each loader, in order, one line for each finding to report now
   */
  static String[][] leftovers(
      ClassLoader[] loaders, String[] labels, Map<?, ?> hooks, Object hooksLock, boolean checkLeaks) {
    List<List<String>> now = new ArrayList<>();
    LeftoverCheck later = new LeftoverCheck(checkLeaks, hooks, hooksLock);
    for (int i = 0; i < loaders.length; i++) {
      now.add(new ArrayList<>());
    }
    JdkInternals internals = jdk;
    JdkFacilities facilities = internals == null ? null : new JdkFacilities(internals);
    Thread self = Thread.currentThread();
    List<List<Thread>> threads = new ArrayList<>();
    // JDK threads reset now, reported after the grace period if still alive.
    List<Map<Thread, String>> resets = new ArrayList<>();
    for (int i = 0; i < loaders.length; i++) {
      threads.add(new ArrayList<>());
      resets.add(new HashMap<>());
    }
    for (Thread thread : liveThreads()) {
      if (thread == self || !thread.isAlive()) {
        continue;
      }
      for (int i = 0; i < loaders.length; i++) {
        // Looked at before the reset: a task that ends after the look has put
        // the context loader back before the reset sees it.
        boolean inTask = within(thread.getContextClassLoader(), loaders[i]) && ServiceExecutors.runsTask(thread);
        String reset = facilities == null ? null : facilities.release(thread, loaders[i], false);
        if (reset != null) {
          resets.get(i).put(thread, inTask ? null : reset);
        } else if (belongs(thread, loaders[i])) {
          threads.get(i).add(thread);
        }
      }
    }
    List<List<Thread>> hooksFound = new ArrayList<>();
    for (int i = 0; i < loaders.length; i++) {
      hooksFound.add(new ArrayList<>());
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
          String reset = facilities == null ? null : facilities.release(thread, loaders[i], true);
          if (reset != null) {
            now.get(i).add(reset);
          } else if (belongs(thread, loaders[i]) || runsCodeOf(thread, loaders[i])) {
            hooksFound.get(i).add(thread);
          }
        }
      }
    }
    if (facilities != null) {
      for (int i = 0; i < loaders.length; i++) {
        facilities.releaseSingletons(loaders[i], now.get(i));
      }
    }
    JdkCaches.clear(internals, loaders);
    // The loaders' own jars close now, so that what stays open is the services'.
    for (ClassLoader loader : loaders) {
      if (loader instanceof Closeable) {
        try {
          ((Closeable) loader).close();
        } catch (IOException e) {
          // Its jars stay open; they are reported when they still are later.
        }
      }
    }
    OpenDescriptors open = OpenDescriptors.now();
    LeftoverCheck.observed(open);
    for (int i = 0; i < loaders.length; i++) {
      Set<String> before;
      synchronized (admitted) {
        before = admitted.remove(loaders[i]);
      }
      Map<Integer, String> files = new HashMap<>();
      Map<Integer, String> sockets = new HashMap<>();
      List<Path> own = ownPaths(loaders[i]);
      open.all().forEach((descriptor, target) -> {
        if (before != null && before.contains(descriptor + " " + target)) {
          return;
        }
        if (OpenDescriptors.isSocket(target)) {
          if (before != null && checkLeaks) {
            sockets.put(descriptor, target);
          }
        } else if (isUnder(target, own)) {
          files.put(descriptor, target);
        }
      });
      int service = later.add(labels[i], loaders[i], files, sockets);
      for (Thread thread : threads.get(i)) {
        later.thread(service, thread);
      }
      resets.get(i).forEach((thread, line) -> later.resetThread(service, thread, line));
      for (Thread hook : hooksFound.get(i)) {
        later.hook(service, hook, describeHook(hook, internals));
      }
    }
    later.start();
    String[][] lines = new String[loaders.length][];
    for (int i = 0; i < loaders.length; i++) {
      lines[i] = now.get(i).toArray(new String[0]);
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

  /** Whether {@code candidate} is {@code loader} or one of the loaders below it. */
  static boolean within(ClassLoader candidate, ClassLoader loader) {
    for (ClassLoader at = candidate; at != null; at = at.getParent()) {
      if (at == loader) {
        return true;
      }
    }
    return false;
  }

  private static boolean belongs(Thread thread, ClassLoader loader) {
    return within(thread.getClass().getClassLoader(), loader)
        || within(thread.getContextClassLoader(), loader);
  }

  /** Whether the thread was started with a Runnable of the loader's classes. */
  private static boolean runsCodeOf(Thread thread, ClassLoader loader) {
    JdkInternals internals = jdk;
    Runnable target = internals == null ? null : internals.target(thread);
    return target != null && within(target.getClass().getClassLoader(), loader);
  }

  /**
   * A shutdown hook as the report names it: "NAME" (CLASS), with the Runnable it
   * runs and the jar or directory that the class of the service's code comes from.
   */
  static String describeHook(Thread hook, JdkInternals internals) {
    StringBuilder text = new StringBuilder("\"").append(hook.getName()).append("\" (");
    text.append(hook.getClass().getName());
    Runnable target = internals == null ? null : internals.target(hook);
    Class<?> code = hook.getClass();
    if (target != null) {
      text.append(" running ").append(describeClass(target.getClass()));
      code = target.getClass();
    }
    String origin = origin(code);
    if (origin != null) {
      text.append(" from ").append(origin);
    }
    return text.append(')').toString();
  }

  /** A class's name; a lambda's as "a lambda of" the class that holds its code. */
  private static String describeClass(Class<?> type) {
    String name = type.getName();
    int lambda = name.indexOf("$$Lambda");
    return type.isHidden() && lambda > 0 ? "a lambda of " + name.substring(0, lambda) : name;
  }

  /** The jar or directory a class comes from; null for the JDK's. */
  private static String origin(Class<?> type) {
    if (JdkFacilities.isJdkClass(type)) {
      return null;
    }
    CodeSource source = type.getProtectionDomain().getCodeSource();
    URL location = source == null ? null : source.getLocation();
    if (location == null) {
      return null;
    }
    try {
      return Paths.get(location.toURI()).toString();
    } catch (URISyntaxException | IllegalArgumentException | java.nio.file.FileSystemNotFoundException e) {
      return location.toString();
    }
  }

  /**
   * The files that are the service's own: its directory with everything under
   * it, or, for a service in a jar, that jar and the jars beside it.
   */
  private static List<Path> ownPaths(ClassLoader loader) {
    List<Path> own = new ArrayList<>();
    if (loader instanceof URLClassLoader) {
      for (URL url : ((URLClassLoader) loader).getURLs()) {
        if ("file".equals(url.getProtocol())) {
          try {
            own.add(Paths.get(url.toURI()).normalize());
          } catch (URISyntaxException | IllegalArgumentException e) {
            // Not a file of its own.
          }
        }
      }
    }
    return own;
  }

  private static boolean isUnder(String target, List<Path> own) {
    if (!target.startsWith("/")) {
      return false;
    }
    Path path = Paths.get(target);
    for (Path root : own) {
      if (path.startsWith(root)) {
        return true;
      }
    }
    return false;
  }

  /** Hands one line to the host library's message channel. */
  static native void report(String line);

  /**
   * The path from a GC root to each referent, one line each ("" for one that no
   * root reaches), from a walk of the heap.
   */
  static native String[] pathsFromRoots(Object[] references, int links);
}
