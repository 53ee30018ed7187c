package com.ardenwick.tolbry;

/**
 * The figures that the host library keeps of a service's calls, as the service
 * itself can read them: how many of its commands and renders began and how they
 * ended, how long they took, and, with accounting on, the CPU time and bytes they
 * and the service's tasks used.
 *
 * <pre>{@code
 * public boolean Command() {
 *   ServiceStats stats = ServiceStats.current();
 *   ServiceCommand.current().addHttpHeader("X-Served", Long.toString(stats.succeeded()));
 *   return true;
 * }
 * }</pre>
 *
 * <p>The figures run since the host library was loaded or the host last reset
 * them, across the service's re-initialisations; a direct run's code reads the
 * figures of its class. An object is a snapshot taken by {@link #current()}: it
 * does not change. Taking one sums the counters of every thread under a lock that
 * each thread's first call into the host library also takes, so take one now and
 * then, not in every command.
 *
 * <p>The counts are exact, and so are the wall times of every call except the
 * commands and renders of a service whose calls take less than 2 microseconds
 * on the average: of those each thread times one in 8 and counts it for 8, so
 * that {@link #totalNanos()} and the percentiles are estimates and {@link
 * #maxNanos()} is the longest of the timed calls.
 *
 * <p>Without the host library (in a unit test under {@link
 * com.ardenwick.tolbry.testing.TestHost}), and on a thread whose context class
 * loader is not a service's, {@link #current()} gives an inactive object whose
 * figures are all 0.
 */
public final class ServiceStats {
  /** Why a call failed. */
  public enum Failure {
    /** The method returned false (a direct run's: other than 0; a render refused). */
    RETURNED_FALSE,
    /** The method, or the service's constructor, threw. */
    THREW,
    /** No service of the name was loaded, or the class could not be loaded. */
    NOT_FOUND,
    /** The class has no such method. */
    METHOD_MISSING,
    /** The host library could not make the call. */
    OTHER
  }

  // The layout of the natives' figures: begun by kind (init, command, exit,
  // render, run), ended by result (succeeded first, then the Failure values in
  // order), in flight, total and longest wall time, p50, p90, p99 and p99.9,
  // calls measured, CPU time, bytes, tasks, their CPU time and bytes.
  private static final int KINDS = 5;
  private static final int ENDED = KINDS;
  private static final int IN_FLIGHT = ENDED + 1 + Failure.values().length;
  private static final int TOTAL = IN_FLIGHT + 1;
  private static final int MAX = TOTAL + 1;
  private static final int P50 = MAX + 1;
  private static final int MEASURED = P50 + 4;
  private static final int CPU = MEASURED + 1;
  private static final int BYTES = CPU + 1;
  private static final int TASKS = BYTES + 1;
  private static final int TASK_CPU = TASKS + 1;
  private static final int TASK_BYTES = TASK_CPU + 1;
  private static final int FIGURES = TASK_BYTES + 1;

  private static final ServiceStats INACTIVE = new ServiceStats("", new long[FIGURES], false);

  private final String name;
  private final long[] figures;
  private final boolean active;

  private ServiceStats(String name, long[] figures, boolean active) {
    this.name = name;
    this.figures = figures;
    this.active = active;
  }

  /**
   * Returns the figures of the service whose class loader is the calling thread's
   * context class loader: during the service's calls, and in its tasks run through
   * {@link ServiceExecutors}.
   *
   * @return a snapshot of the figures now; an inactive object when the thread's
   *     context class loader is no service's
   */
  public static ServiceStats current() {
    long slot = slotOf(Thread.currentThread().getContextClassLoader());
    if (slot == 0) {
      return INACTIVE;
    }
    long[] figures = figures(slot);
    String name = nameOf(slot);
    if (figures == null || figures.length != FIGURES || name == null) {
      return INACTIVE;
    }
    return new ServiceStats(name, figures, true);
  }

  /**
   * Tells whether the figures are a service's.
   *
   * @return false for the inactive object of {@link #current()}
   */
  public boolean isActive() {
    return active;
  }

  /**
   * Returns the name the figures are kept under.
   *
   * @return the service's name, or the class's name for a direct run; "" when
   *     inactive
   */
  public String name() {
    return name;
  }

  /**
   * Returns the calls that began: {@code Init}, {@code Command}, {@code Exit},
   * {@code Render}, and direct runs.
   *
   * @return the count
   */
  public long begun() {
    long count = 0;
    for (int i = 0; i < KINDS; i++) {
      count += figures[i];
    }
    return count;
  }

  /**
   * Returns the calls that succeeded.
   *
   * @return the count
   */
  public long succeeded() {
    return figures[ENDED];
  }

  /**
   * Returns the calls that failed.
   *
   * @return the count, whatever the cause
   */
  public long failed() {
    long count = 0;
    for (Failure failure : Failure.values()) {
      count += failed(failure);
    }
    return count;
  }

  /**
   * Returns the calls that failed for one cause.
   *
   * @param failure the cause
   * @return the count
   */
  public long failed(Failure failure) {
    return figures[ENDED + 1 + failure.ordinal()];
  }

  /**
   * Returns the calls that are running now, the one that asks included.
   *
   * @return the count
   */
  public long inFlight() {
    return figures[IN_FLIGHT];
  }

  /**
   * Returns the wall time of the calls that ended.
   *
   * @return nanoseconds
   */
  public long totalNanos() {
    return figures[TOTAL];
  }

  /**
   * Returns the wall time of the longest call that ended.
   *
   * @return nanoseconds
   */
  public long maxNanos() {
    return figures[MAX];
  }

  /**
   * Returns the median wall time of the calls that ended, from a histogram whose
   * buckets are 19% wide.
   *
   * @return nanoseconds
   */
  public long p50Nanos() {
    return figures[P50];
  }

  /**
   * Returns the wall time that 90% of the calls did not exceed.
   *
   * @return nanoseconds
   */
  public long p90Nanos() {
    return figures[P50 + 1];
  }

  /**
   * Returns the wall time that 99% of the calls did not exceed.
   *
   * @return nanoseconds
   */
  public long p99Nanos() {
    return figures[P50 + 2];
  }

  /**
   * Returns the wall time that 99.9% of the calls did not exceed.
   *
   * @return nanoseconds
   */
  public long p999Nanos() {
    return figures[P50 + 3];
  }

  /**
   * Returns the calls whose CPU time and allocated bytes were measured
   * (accounting, {@code -Dtbjava.accounting=true}).
   *
   * @return the count; 0 without accounting
   */
  public long measuredCalls() {
    return figures[MEASURED];
  }

  /**
   * Returns the CPU time of the calling threads during the calls, estimated from
   * the measured calls.
   *
   * @return nanoseconds; 0 without accounting
   */
  public long cpuNanos() {
    return figures[CPU];
  }

  /**
   * Returns the bytes that the calling threads allocated during the calls,
   * estimated from the measured calls.
   *
   * @return bytes; 0 without accounting
   */
  public long allocatedBytes() {
    return figures[BYTES];
  }

  /**
   * Returns the tasks run through {@link ServiceExecutors} on threads outside the
   * host library's calls.
   *
   * @return the count; 0 without accounting
   */
  public long tasks() {
    return figures[TASKS];
  }

  /**
   * Returns the CPU time of those tasks.
   *
   * @return nanoseconds; 0 without accounting
   */
  public long taskCpuNanos() {
    return figures[TASK_CPU];
  }

  /**
   * Returns the bytes those tasks allocated.
   *
   * @return bytes; 0 without accounting
   */
  public long taskAllocatedBytes() {
    return figures[TASK_BYTES];
  }

  @Override
  public String toString() {
    return "ServiceStats[" + name + ": " + begun() + " begun, " + succeeded() + " succeeded, "
        + failed() + " failed, " + inFlight() + " in flight]";
  }

  // The figures' slot of a loader that the host library made, else 0.
  static long slotOf(ClassLoader loader) {
    return loader instanceof ServiceClassLoader ? ((ServiceClassLoader) loader).statsSlot : 0;
  }

  // Implemented by the host library, which registers them when it starts the VM.
  private static native long[] figures(long slot);

  private static native String nameOf(long slot);

  // A task of the service of `slot` ended on the calling thread.
  static native void chargeTask(long slot, long cpuNanos, long allocatedBytes);
}
