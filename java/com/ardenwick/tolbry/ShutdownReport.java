package com.ardenwick.tolbry;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * What holds up the host library's shutdown, found for its report: the Java stacks of
 * the threads still inside the library, and the threads that are no daemons, which
 * the VM's destruction would wait for without end. Not part of the service API.
 */
final class ShutdownReport {
  private ShutdownReport() {}

  /**
   * The Java stacks of threads named by the host library, for its report of the calls
   * still inside it.
   *
   * @param names for each call, the names its thread may have in Java, the likeliest
   *     first
   * @param frames how many frames of each stack to give
   * @return for each call, in order, the thread's name and its first frames, one
   *     line each; null where no live thread has any of its names
   */
  static String[] stacks(String[][] names, int frames) {
    Map<Thread, StackTraceElement[]> all = Thread.getAllStackTraces();
    String[] found = new String[names.length];
    for (int i = 0; i < names.length; i++) {
      search:
      for (String name : names[i]) {
        for (Map.Entry<Thread, StackTraceElement[]> entry : all.entrySet()) {
          if (entry.getKey().getName().equals(name)) {
            found[i] = "\"" + name + "\"" + frames(entry.getValue(), frames);
            break search;
          }
        }
      }
    }
    return found;
  }

  /**
   * Waits until no thread but the calling one and daemons is alive, at most {@code
   * millis} milliseconds, and describes those still alive then.
   *
   * @param millis how long to wait
   * @param loaders class loaders of services, alive or destroyed
   * @param labels how the report names the service of each loader
   * @param frames how many frames of each thread's stack to give
   * @return one text for each thread that is still alive: its name, the service whose
   *     loader it belongs to (when one does), and its first frames on lines of their
   *     own; empty when none is left
   */
  static String[] awaitLastThreads(long millis, ClassLoader[] loaders, String[] labels, int frames) {
    long deadline = System.nanoTime() + millis * 1_000_000L;
    Map<Thread, StackTraceElement[]> left = nonDaemons();
    try {
      while (!left.isEmpty()) {
        long remaining = (deadline - System.nanoTime()) / 1_000_000L;
        if (remaining <= 0) {
          break;
        }
        left.keySet().iterator().next().join(remaining);
        left = nonDaemons();
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    List<String> found = new ArrayList<>();
    for (Map.Entry<Thread, StackTraceElement[]> entry : left.entrySet()) {
      Thread thread = entry.getKey();
      StringBuilder text = new StringBuilder("\"").append(thread.getName()).append('"');
      for (int i = 0; i < loaders.length; i++) {
        if (loaders[i] != null && belongs(thread, loaders[i])) {
          text.append(" of ").append(labels[i]);
          break;
        }
      }
      found.add(text.append(frames(entry.getValue(), frames)).toString());
    }
    return found.toArray(new String[0]);
  }

  /**
   * Whether a thread holds a service's class loader: its class comes from the loader,
   * or the loader is its context class loader.
   */
  static boolean belongs(Thread thread, ClassLoader loader) {
    return thread.getClass().getClassLoader() == loader || thread.getContextClassLoader() == loader;
  }

  // The live threads that are no daemons, but the calling one, with their stacks.
  private static Map<Thread, StackTraceElement[]> nonDaemons() {
    Map<Thread, StackTraceElement[]> found = new LinkedHashMap<>();
    for (Map.Entry<Thread, StackTraceElement[]> entry : Thread.getAllStackTraces().entrySet()) {
      Thread thread = entry.getKey();
      if (thread != Thread.currentThread() && thread.isAlive() && !thread.isDaemon()) {
        found.put(thread, entry.getValue());
      }
    }
    return found;
  }

  // The first frames of a stack, each on a line of its own as a stack trace shows it,
  // without those of method handles, of the library's call helper and of the classes
  // through which it calls a service's methods (their names hold "$$TbjavaCall"),
  // which run every service method.
  private static String frames(StackTraceElement[] stack, int frames) {
    StringBuilder text = new StringBuilder();
    int shown = 0;
    int left = 0;
    for (StackTraceElement frame : stack) {
      String cls = frame.getClassName();
      if (cls.startsWith("java.lang.invoke.LambdaForm$")
          || cls.equals(ServiceCalls.class.getName())
          || cls.contains("$$TbjavaCall")) {
        continue;
      }
      if (shown < frames) {
        text.append("\n\tat ").append(frame);
        shown++;
      } else {
        left++;
      }
    }
    if (left > 0) {
      text.append("\n\t... ").append(left).append(" more");
    }
    return text.toString();
  }
}
