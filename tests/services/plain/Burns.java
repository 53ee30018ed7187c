import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceExecutors;
import java.lang.management.ManagementFactory;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Each command burns the CPU microseconds of its parameter "cpu_us" (by its thread's CPU
 * clock) and allocates the bytes of "bytes" in arrays of 64 KiB; with the parameter "task" it
 * does so in a task that it hands to a thread of its own through ServiceExecutors, and waits.
 * It reports as its error text what it measured itself: "cpu=N bytes=M" for its own body,
 * then "taskcpu=N taskbytes=M" for all its tasks so far.
 */
public class Burns {
  private static final com.sun.management.ThreadMXBean THREADS =
      (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
  // Keeps the arrays from being optimised away.
  static volatile byte[] kept;
  private static final AtomicLong taskCpu = new AtomicLong();
  private static final AtomicLong taskBytes = new AtomicLong();
  private ExecutorService pool;

  static void burn(long cpuMicros, long bytes) {
    for (long made = 0; made < bytes; made += 65536) {
      kept = new byte[(int) Math.min(65536, bytes - made)];
    }
    long until = THREADS.getCurrentThreadCpuTime() + cpuMicros * 1000;
    while (THREADS.getCurrentThreadCpuTime() < until) {
      // burning
    }
  }

  static void burnAsTask(long cpuMicros, long bytes) {
    long cpu = THREADS.getCurrentThreadCpuTime();
    long allocated = THREADS.getCurrentThreadAllocatedBytes();
    burn(cpuMicros, bytes);
    taskBytes.addAndGet(THREADS.getCurrentThreadAllocatedBytes() - allocated);
    taskCpu.addAndGet(THREADS.getCurrentThreadCpuTime() - cpu);
  }

  public boolean Init() {
    pool = Executors.newSingleThreadExecutor(ServiceExecutors.threadFactory());
    return true;
  }

  public boolean Command() throws Exception {
    long cpu = THREADS.getCurrentThreadCpuTime();
    long allocated = THREADS.getCurrentThreadAllocatedBytes();
    ServiceCommand call = ServiceCommand.current();
    long cpuMicros = Long.parseLong(call.getParameter("cpu_us", "0"));
    long bytes = Long.parseLong(call.getParameter("bytes", "0"));
    if (call.parameterExists("task")) {
      ServiceExecutors.wrap(pool).execute(() -> burnAsTask(cpuMicros, bytes));
      // The task ran when a task after it runs.
      pool.submit(() -> {}).get();
    } else {
      burn(cpuMicros, bytes);
    }
    long ownBytes = THREADS.getCurrentThreadAllocatedBytes() - allocated;
    long ownCpu = THREADS.getCurrentThreadCpuTime() - cpu;
    call.setError("cpu=" + ownCpu + " bytes=" + ownBytes + " taskcpu=" + taskCpu.get()
        + " taskbytes=" + taskBytes.get(), 0, "");
    return true;
  }

  public boolean Exit() throws InterruptedException {
    pool.shutdown();
    return pool.awaitTermination(10, TimeUnit.SECONDS);
  }
}
