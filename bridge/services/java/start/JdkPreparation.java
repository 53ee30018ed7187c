package com.ardenwick.tolbry.start;

import java.security.AccessController;
import java.security.PrivilegedAction;
import java.sql.DriverManager;
import java.util.concurrent.Executor;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The preparation of the JDK's facilities that take the class loader of their
 * first user, made when the VM is made and before any service's code runs, so
 * that neither ever holds a service's loader: the process reaper's pool gets a
 * thread factory that gives its threads the system loader (they expire after a
 * minute idle and are made again by whoever starts the next process, so starting
 * one in advance is not enough), and the driver manager loads the drivers of the
 * VM's class path with the system loader as context loader.
 *
 * <p>The host library carries this class and defines it in a loader of its own
 * (below the system class loader) right after it made the VM, before any class
 * of the archive is loaded: the two parts run on daemon threads of their own
 * beside the rest of the start, and when both have ended the library is told
 * ({@link #prepared}), which lets no service's code run before. An instance is a
 * part of the preparation, or, for the reaper's pool, its thread factory.
 */
final class JdkPreparation implements Runnable, ThreadFactory {
  /** The part: the reaper's, else the driver manager's; null for a factory. */
  private final Boolean reaper;
  /** The parts that have not ended; null for a factory. */
  private final AtomicInteger unfinished;
  /** The factory of the JDK that makes the threads; null for a part. */
  private final ThreadFactory made;

  private JdkPreparation(Boolean reaper, AtomicInteger unfinished, ThreadFactory made) {
    this.reaper = reaper;
    this.unfinished = unfinished;
    this.made = made;
  }

  /**
   * Starts both parts, each on a daemon thread of its own, or runs one on the
   * calling thread when no thread can be started.
   */
  static void start() {
    AtomicInteger unfinished = new AtomicInteger(2);
    start(new JdkPreparation(Boolean.TRUE, unfinished, null), "tbjava-jdk-preparation-reaper");
    start(new JdkPreparation(Boolean.FALSE, unfinished, null), "tbjava-jdk-preparation-drivers");
  }

  private static void start(JdkPreparation part, String name) {
    try {
      Thread thread = new Thread(null, part, name, 0, false);
      thread.setDaemon(true);
      thread.start();
    } catch (OutOfMemoryError | RuntimeException e) {
      // No thread could be started (or made): it runs here.
      part.run();
    }
  }

  /** Runs the part; the last one to end tells the host library. */
  @Override
  public void run() {
    try {
      if (reaper.booleanValue()) {
        prepareReaper(reaperPool());
      } else {
        prepareDrivers();
      }
    } catch (Throwable e) {
      // What could not be prepared is reset when a service goes; the thread
      // ends without a word.
    } finally {
      if (unfinished.decrementAndGet() == 0) {
        prepared();
      }
    }
  }

  private static void prepareReaper(Executor reaper) {
    if (reaper instanceof ThreadPoolExecutor) {
      ThreadPoolExecutor pool = (ThreadPoolExecutor) reaper;
      ThreadFactory factory = pool.getThreadFactory();
      if (!(factory instanceof JdkPreparation)) {
        pool.setThreadFactory(new JdkPreparation(null, null, factory));
      }
    }
  }

  private static void prepareDrivers() {
    Thread self = Thread.currentThread();
    ClassLoader previous = self.getContextClassLoader();
    self.setContextClassLoader(ClassLoader.getSystemClassLoader());
    try {
      DriverManager.getDrivers();
    } finally {
      self.setContextClassLoader(previous);
    }
  }

  /**
   * Makes a thread of the reaper's pool with the JDK's factory, then gives it the
   * system class loader as context loader, in a privileged block, so that its
   * inherited access-control context holds no class of whoever asked. A thread
   * made with no context loader, or with the system loader, is left as it is: the
   * JDKs that make the process reaper's threads as system threads (of {@code
   * jdk.internal.misc.InnocuousThread}) give them none, and such a thread refuses
   * any change with a SecurityException.
   */
  @Override
  @SuppressWarnings("removal")
  public Thread newThread(Runnable task) {
    return AccessController.doPrivileged(
        (PrivilegedAction<Thread>)
            () -> {
              Thread thread = made.newThread(task);
              ClassLoader system = ClassLoader.getSystemClassLoader();
              ClassLoader context = thread == null ? null : thread.getContextClassLoader();
              if (context != null && context != system) {
                thread.setContextClassLoader(system);
              }
              return thread;
            });
  }

  /**
   * The process reaper's pool (a private static field of ProcessHandleImpl, which
   * the host library reads through JNI, initialising the class), or null.
   */
  private static native Executor reaperPool();

  /** Tells the host library that the JDK's facilities are prepared. */
  private static native void prepared();
}
