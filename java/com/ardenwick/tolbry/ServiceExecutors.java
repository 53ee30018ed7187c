package com.ardenwick.tolbry;

import java.net.URL;
import java.net.URLClassLoader;
import java.util.Objects;
import java.util.concurrent.Callable;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ForkJoinWorkerThread;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;

/**
 * Carries a service's class loader into the threads that do its work, as their
 * context class loader.
 *
 * <p><b>Why.</b> While the host library runs a service's {@code Init}, {@code
 * Command}, {@code Exit} or {@code Render}, the calling thread's context class
 * loader is the service's own loader, which sees the service's classes and the
 * jars beside it. Work that the service hands to another thread does not take that
 * loader along: the threads of {@link ForkJoinPool#commonPool()} (behind {@code
 * CompletableFuture.supplyAsync} and parallel streams) have the VM's system class
 * loader as their context loader, and the threads of an executor have whatever
 * loader the thread that happened to start them had. Code that looks classes or
 * resources up through the context loader, such as {@link java.util.ServiceLoader},
 * XML and XSLT factories or a JSON library's module discovery, then finds nothing
 * of the service on those threads, although the same code works in a plain
 * {@code java -cp} run, where the system class loader sees everything.
 *
 * <p><b>How.</b> Every method here captures a loader: the calling thread's context
 * class loader at the time of the call (so call them during a service call, or in
 * code that such a call reaches), or the loader given. What it returns runs its
 * tasks, or starts its threads, with that loader as the context loader:
 *
 * <pre>{@code
 * public boolean Command() {
 *   // Runs on a thread of the shared pool, with this service's loader.
 *   Executor pool = ServiceExecutors.wrap(ForkJoinPool.commonPool());
 *   CompletableFuture<String> answer = CompletableFuture.supplyAsync(this::lookUp, pool);
 *   ...
 * }
 * }</pre>
 *
 * <p>A small machine can hide a forgotten loader: given no executor, or the
 * shared pool itself, {@code CompletableFuture} uses the pool only when its
 * parallelism is at least 2 and otherwise starts a new thread per task, which
 * inherits the caller's loader. Code without these wrappers then works on a machine
 * with one or two processors and fails on a larger one.
 *
 * <p><b>Threads a service starts.</b> A service that makes an executor, a timer or
 * a thread of its own gives it a factory of {@link #threadFactory()} and stops it
 * in {@code Exit}:
 *
 * <pre>{@code
 * private ExecutorService workers;
 *
 * public boolean Init() {
 *   workers = Executors.newFixedThreadPool(4, ServiceExecutors.threadFactory());
 *   return true;
 * }
 *
 * public boolean Exit() {
 *   workers.shutdown();
 *   try {
 *     return workers.awaitTermination(10, TimeUnit.SECONDS);
 *   } catch (InterruptedException e) {
 *     Thread.currentThread().interrupt();
 *     return false;
 *   }
 * }
 * }</pre>
 *
 * <p>A thread whose context loader is the service's loader keeps that loader, and
 * with it every class of the service, alive after the service exits; the loader's
 * jars stay open, and a redeployed service then runs beside the remains of the old
 * one. The host library reports such threads when it destroys a service. The
 * executors, factories and tasks returned here hold their loader as well: keep them
 * only in the service's own fields, never in a static field of a class outside the
 * service.
 *
 * <p>A parallel stream runs on the pool whose task starts it; to give its work
 * the service's loader, start it in a pool of {@link #forkJoinThreadFactory()}.
 *
 * <p>Every method is thread-safe, and so is every object it returns (as far as
 * the executor or task it wraps is).
 */
public final class ServiceExecutors {
  // Numbers the thread factories, so that the threads of two factories over the
  // same loader have different names.
  private static final AtomicInteger FACTORIES = new AtomicInteger();

  private ServiceExecutors() {}

  /**
   * Wraps an executor so that every task it is handed runs with the calling
   * thread's current context class loader as the context loader. Equivalent to
   * {@code wrap(executor, Thread.currentThread().getContextClassLoader())}.
   *
   * @param executor the executor that runs the tasks, such as {@link
   *     ForkJoinPool#commonPool()}
   * @return an executor that hands each task to {@code executor}, wrapped as
   *     {@link #wrapRunnable(Runnable, ClassLoader)} does
   * @throws NullPointerException when {@code executor} is null
   */
  public static Executor wrap(Executor executor) {
    return wrap(executor, contextLoader());
  }

  /**
   * Wraps an executor so that every task it is handed runs with {@code loader} as
   * the context class loader; the thread's previous context loader is put back when
   * the task ends, also when it throws. Shutting the executor down, where it has
   * such a thing, is still done on {@code executor} itself.
   *
   * @param executor the executor that runs the tasks
   * @param loader the context loader of the tasks; null as {@link
   *     Thread#setContextClassLoader(ClassLoader)} takes it
   * @return an executor that hands each task to {@code executor}; its {@code
   *     execute} throws what {@code executor.execute} throws, and {@link
   *     NullPointerException} for a null task
   * @throws NullPointerException when {@code executor} is null
   */
  public static Executor wrap(Executor executor, ClassLoader loader) {
    Objects.requireNonNull(executor, "executor");
    return new Executor() {
      @Override
      public void execute(Runnable task) {
        executor.execute(wrapRunnable(task, loader));
      }

      @Override
      public String toString() {
        return "ServiceExecutors.wrap(" + executor + ", " + loader + ")";
      }
    };
  }

  /**
   * Wraps a task so that it runs with the calling thread's current context class
   * loader as the context loader, on whatever thread runs it.
   *
   * @param task the task
   * @return a task that runs {@code task} as {@link #wrapRunnable(Runnable,
   *     ClassLoader)} describes
   * @throws NullPointerException when {@code task} is null
   */
  public static Runnable wrapRunnable(Runnable task) {
    return wrapRunnable(task, contextLoader());
  }

  /**
   * Wraps a task so that it runs with {@code loader} as the context class loader,
   * on whatever thread runs it. The thread's previous context loader is put back
   * when the task ends, also when it throws; what it throws comes out unchanged.
   *
   * @param task the task
   * @param loader the context loader of the task; may be null
   * @return the wrapped task
   * @throws NullPointerException when {@code task} is null
   */
  public static Runnable wrapRunnable(Runnable task, ClassLoader loader) {
    Objects.requireNonNull(task, "task");
    return () ->
        runWith(
            loader,
            () -> {
              task.run();
              return null;
            });
  }

  /**
   * Wraps a task so that it runs with the calling thread's current context class
   * loader as the context loader, on whatever thread calls it.
   *
   * @param <T> the task's result type
   * @param task the task
   * @return a task that calls {@code task} as {@link #wrapCallable(Callable,
   *     ClassLoader)} describes
   * @throws NullPointerException when {@code task} is null
   */
  public static <T> Callable<T> wrapCallable(Callable<T> task) {
    return wrapCallable(task, contextLoader());
  }

  /**
   * Wraps a task so that it runs with {@code loader} as the context class loader,
   * on whatever thread calls it. The thread's previous context loader is put back
   * when the task ends, also when it throws; its result and what it throws come out
   * unchanged.
   *
   * @param <T> the task's result type
   * @param task the task
   * @param loader the context loader of the task; may be null
   * @return the wrapped task
   * @throws NullPointerException when {@code task} is null
   */
  public static <T> Callable<T> wrapCallable(Callable<T> task, ClassLoader loader) {
    Objects.requireNonNull(task, "task");
    return () -> runWith(loader, task::call);
  }

  /**
   * Wraps a supplier so that it runs with the calling thread's current context
   * class loader as the context loader, on whatever thread calls it.
   *
   * @param <T> the supplier's result type
   * @param task the supplier
   * @return a supplier that calls {@code task} as {@link #wrapSupplier(Supplier,
   *     ClassLoader)} describes
   * @throws NullPointerException when {@code task} is null
   */
  public static <T> Supplier<T> wrapSupplier(Supplier<T> task) {
    return wrapSupplier(task, contextLoader());
  }

  /**
   * Wraps a supplier so that it runs with {@code loader} as the context class
   * loader, on whatever thread calls it. The thread's previous context loader is
   * put back when the supplier ends, also when it throws; its result and what it
   * throws come out unchanged.
   *
   * @param <T> the supplier's result type
   * @param task the supplier
   * @param loader the context loader of the supplier; may be null
   * @return the wrapped supplier
   * @throws NullPointerException when {@code task} is null
   */
  public static <T> Supplier<T> wrapSupplier(Supplier<T> task, ClassLoader loader) {
    Objects.requireNonNull(task, "task");
    return () -> runWith(loader, task::get);
  }

  /**
   * Returns a thread factory whose threads have the calling thread's current
   * context class loader as their context loader. Equivalent to {@code
   * threadFactory(Thread.currentThread().getContextClassLoader())}.
   *
   * @return the factory, for {@code Executors.newFixedThreadPool(n, factory)} and
   *     the like
   */
  public static ThreadFactory threadFactory() {
    return threadFactory(contextLoader());
  }

  /**
   * Returns a thread factory whose threads have {@code loader} as their context
   * class loader, whichever thread asks for them.
   *
   * <p>The threads are daemon threads of normal priority, in the thread group of
   * the thread that creates them, named {@code <location>-pool-<N>-thread-<M>}:
   * the location is the last part of the loader's first URL when it is a {@link
   * URLClassLoader} (the service's jar or directory, as {@code greeter.jar}), else
   * the loader's name or class; N numbers the factories, M the threads of one
   * factory. Being daemons, threads that a service forgot to stop do not hold up
   * the VM's shutdown, which waits for every other thread; they still hold the
   * service's loader until they end, so stop them in {@code Exit}.
   *
   * @param loader the context loader of the threads; may be null
   * @return the factory
   */
  public static ThreadFactory threadFactory(ClassLoader loader) {
    String prefix = location(loader) + "-pool-" + FACTORIES.incrementAndGet() + "-thread-";
    AtomicInteger threads = new AtomicInteger();
    return task -> {
      Thread thread = new Thread(task, prefix + threads.incrementAndGet());
      thread.setContextClassLoader(loader);
      thread.setDaemon(true);
      thread.setPriority(Thread.NORM_PRIORITY);
      return thread;
    };
  }

  /**
   * Returns a factory of fork-join worker threads whose context loader is the
   * calling thread's current context class loader. Equivalent to {@code
   * forkJoinThreadFactory(Thread.currentThread().getContextClassLoader())}.
   *
   * @return the factory, for {@link ForkJoinPool#ForkJoinPool(int,
   *     ForkJoinPool.ForkJoinWorkerThreadFactory, Thread.UncaughtExceptionHandler,
   *     boolean)}
   */
  public static ForkJoinPool.ForkJoinWorkerThreadFactory forkJoinThreadFactory() {
    return forkJoinThreadFactory(contextLoader());
  }

  /**
   * Returns a factory of fork-join worker threads whose context loader is {@code
   * loader}. A parallel stream started by a task of a pool made with it runs its
   * work on that pool, with that loader:
   *
   * <pre>{@code
   * ForkJoinPool pool = new ForkJoinPool(4, ServiceExecutors.forkJoinThreadFactory(), null, false);
   * try {
   *   List<Doc> docs = pool.submit(() -> names.parallelStream().map(this::parse).toList()).join();
   *   ...
   * } finally {
   *   pool.shutdown();
   * }
   * }</pre>
   *
   * <p>The threads are named and made daemons by the pool, as its own threads are.
   * Shut the pool down when the work is done or, at the latest, in {@code Exit}.
   *
   * @param loader the context loader of the threads; may be null
   * @return the factory
   */
  public static ForkJoinPool.ForkJoinWorkerThreadFactory forkJoinThreadFactory(
      ClassLoader loader) {
    return pool -> new LoaderWorkerThread(pool, loader);
  }

  private static final class LoaderWorkerThread extends ForkJoinWorkerThread {
    LoaderWorkerThread(ForkJoinPool pool, ClassLoader loader) {
      super(pool);
      setContextClassLoader(loader);
    }
  }

  /** A task that may throw {@code E}. */
  @FunctionalInterface
  private interface Body<T, E extends Exception> {
    T run() throws E;
  }

  /**
   * Runs {@code body} with {@code loader} as the calling thread's context class
   * loader and puts the previous one back, also when it throws.
   */
  private static <T, E extends Exception> T runWith(ClassLoader loader, Body<T, E> body)
      throws E {
    ClassLoader previous = ServiceCalls.enter(loader);
    // With accounting the task's CPU time and bytes are added to the figures of
    // the service whose loader it runs with.
    long slot = ACCOUNTING ? ServiceStats.slotOf(loader) : 0;
    long cpu = slot != 0 ? TaskClocks.cpuNanos() : 0;
    long bytes = slot != 0 ? TaskClocks.allocatedBytes() : 0;
    try {
      return body.run();
    } finally {
      if (slot != 0) {
        TaskClocks.charge(slot, cpu, bytes);
      }
      ServiceCalls.leave(previous);
    }
  }

  // -Dtbjava.accounting=true among the VM's options, with the call figures on.
  private static final boolean ACCOUNTING =
      Boolean.getBoolean("tbjava.accounting")
          && Boolean.parseBoolean(System.getProperty("tbjava.metrics", "true"));

  /** The calling thread's CPU clock and allocation counter, loaded with accounting only. */
  private static final class TaskClocks {
    private static final java.lang.management.ThreadMXBean THREADS =
        java.lang.management.ManagementFactory.getThreadMXBean();
    private static final com.sun.management.ThreadMXBean HOTSPOT =
        THREADS instanceof com.sun.management.ThreadMXBean
            ? (com.sun.management.ThreadMXBean) THREADS
            : null;

    private TaskClocks() {}

    static long cpuNanos() {
      return THREADS.getCurrentThreadCpuTime();
    }

    static long allocatedBytes() {
      return HOTSPOT != null ? HOTSPOT.getCurrentThreadAllocatedBytes() : 0;
    }

    // Adds what the thread used since `cpu` and `bytes` to the figures of `slot`.
    static void charge(long slot, long cpu, long bytes) {
      long cpuNow = cpuNanos();
      long bytesNow = allocatedBytes();
      try {
        ServiceStats.chargeTask(slot, cpuNow - cpu, bytesNow - bytes);
      } catch (UnsatisfiedLinkError e) {
        // A host library without the figures' natives.
      }
    }
  }

  /**
   * Whether {@code thread} is inside a task that one of these wrappers runs,
   * from its stack (which stops the thread for a moment). For the library's
   * reports.
   */
  static boolean runsTask(Thread thread) {
    for (StackTraceElement frame : thread.getStackTrace()) {
      if (frame.getClassName().equals(ServiceExecutors.class.getName())
          && frame.getMethodName().equals("runWith")) {
        return true;
      }
    }
    return false;
  }

  private static ClassLoader contextLoader() {
    return Thread.currentThread().getContextClassLoader();
  }

  // A short name of a loader for the names of its threads.
  private static String location(ClassLoader loader) {
    if (loader == null) {
      return "null-loader";
    }
    if (loader instanceof URLClassLoader) {
      URL[] urls = ((URLClassLoader) loader).getURLs();
      if (urls.length > 0) {
        String path = urls[0].getPath();
        int end = path.length();
        while (end > 0 && path.charAt(end - 1) == '/') {
          end--;
        }
        String last = path.substring(path.lastIndexOf('/', end - 1) + 1, end);
        if (!last.isEmpty()) {
          return last;
        }
      }
    }
    String name = loader.getName();
    return name != null ? name : loader.getClass().getName();
  }
}
