package tbtest;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

/**
 * What a call leaves on its thread: the properties a service may change (read
 * and changed here), a ThreadLocal of the VM's class path that no destroyed
 * service owns, and class loaders watched until they are freed.
 */
public final class ThreadProbe {
  private static final ThreadLocal<String> kept = new ThreadLocal<>();
  private static final List<WeakReference<ClassLoader>> watched = new ArrayList<>();
  private static int handlers;

  private ThreadProbe() {}

  /** An uncaught-exception handler that tells itself apart from others. */
  private static final class Handler implements Thread.UncaughtExceptionHandler {
    private final int number;

    Handler(int number) {
      this.number = number;
    }

    @Override
    public void uncaughtException(Thread thread, Throwable thrown) {}

    @Override
    public String toString() {
      return "handler-" + number;
    }
  }

  /** The context class loader that {@link #change} installs. */
  private static final class ChangedLoader extends ClassLoader {
    ChangedLoader() {
      super(null);
    }
  }

  /**
   * The calling thread's interrupt status, name, priority, handler, and whether
   * its context class loader is one that {@link #change} installed.
   */
  public static String describe() {
    Thread thread = Thread.currentThread();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    return "interrupted=" + thread.isInterrupted() + " name=" + thread.getName() + " priority="
        + thread.getPriority() + " handler="
        + (handler == thread.getThreadGroup() ? "group" : handler.toString()) + " loader="
        + (thread.getContextClassLoader() instanceof ChangedLoader ? "changed" : "other");
  }

  /**
   * Changes one property of the calling thread to a value it did not have:
   * "interrupt", "name", "priority", "handler", "loader" (the context class
   * loader), or "all" of them.
   */
  public static synchronized void change(String what) {
    Thread thread = Thread.currentThread();
    boolean all = what.equals("all");
    if (all || what.equals("interrupt")) {
      thread.interrupt();
    }
    if (all || what.equals("name")) {
      thread.setName("changed-" + thread.getName());
    }
    if (all || what.equals("priority")) {
      thread.setPriority(thread.getPriority() % Thread.MAX_PRIORITY + 1);
    }
    if (all || what.equals("handler")) {
      thread.setUncaughtExceptionHandler(new Handler(++handlers));
    }
    if (all || what.equals("loader")) {
      thread.setContextClassLoader(new ChangedLoader());
    }
  }

  /** Sets a ThreadLocal of this class, which belongs to no service. */
  public static void keep(String text) {
    kept.set(text);
  }

  public static String kept() {
    return String.valueOf(kept.get());
  }

  /** Watches a loader until it is freed. */
  public static synchronized void watch(ClassLoader loader) {
    watched.add(new WeakReference<>(loader));
  }

  /** The watched loaders still alive after a few collections. */
  public static synchronized int aliveLoaders() {
    int alive = 0;
    for (int round = 0; round < 5; round++) {
      System.gc();
      alive = 0;
      for (WeakReference<ClassLoader> loader : watched) {
        if (loader.get() != null) {
          alive++;
        }
      }
      if (alive == 0) {
        break;
      }
    }
    return alive;
  }
}
