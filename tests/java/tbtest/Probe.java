package tbtest;

import com.ardenwick.tolbry.tbcmd;
import com.ardenwick.tolbry.tbsint;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.concurrent.atomic.AtomicLong;

/** Java side of the native tests: each method obtains its handle as a service does. */
public final class Probe {
  private static long kept;
  private static final AtomicLong commands = new AtomicLong();
  private static final ClassLoader marker = new URLClassLoader(new URL[0]);
  private static final java.util.List<Object> pinned = new java.util.ArrayList<>();

  private Probe() {}

  /**
   * Starts a daemon thread that runs {@code task} as the JDK makes its own
   * threads: a plain Thread with a JDK runnable, made in a privileged block, so
   * that no caller's classes are in its inherited context, with
   * {@code contextLoader} as its context loader.
   */
  @SuppressWarnings("removal")
  public static Thread startAsTheJdkDoes(Runnable task, String name, ClassLoader contextLoader) {
    return java.security.AccessController.doPrivileged(
        (java.security.PrivilegedAction<Thread>)
            () -> {
              Thread thread = new Thread(new java.util.concurrent.FutureTask<Void>(task, null), name);
              thread.setDaemon(true);
              thread.setContextClassLoader(contextLoader);
              thread.start();
              return thread;
            });
  }

  /**
   * Starts a thread as a pool of the JDK has them, made by the JDK and with
   * the system class loader as context loader, which runs {@code task} and then
   * waits for more work for ever.
   */
  public static Thread startPoolWorker(Runnable task, String name) {
    // As a pool's worker, it keeps nothing of a task that it has run.
    java.util.concurrent.atomic.AtomicReference<Runnable> next =
        new java.util.concurrent.atomic.AtomicReference<>(task);
    return startAsTheJdkDoes(
        () -> {
          runNext(next);
          while (true) {
            java.util.concurrent.locks.LockSupport.park();
          }
        },
        name,
        ClassLoader.getSystemClassLoader());
  }

  private static void runNext(java.util.concurrent.atomic.AtomicReference<Runnable> next) {
    next.getAndSet(null).run();
  }

  public static long handle() {
    return tbcmd.Int_GetCommandHandle();
  }

  public static String getParameter(String name) {
    return tbcmd.Int_GetParameter(tbcmd.Int_GetCommandHandle(), name);
  }

  /** Runs a host command and returns its output, or null when the host refused it. */
  public static String command(String line) {
    long handle = tbcmd.Int_GetCommandHandle();
    return tbcmd.Int_Command(handle, line) ? tbcmd.Int_GetResult(handle) : null;
  }

  public static String interfaceCommand(String line) {
    long handle = tbsint.Int_GetCommandHandle();
    return tbsint.Int_Command(handle, line) == 1 ? tbsint.Int_GetResult(handle) : null;
  }

  public static void setError(String text, int code, String detail) {
    tbcmd.Int_SetError(tbcmd.Int_GetCommandHandle(), text, code, detail);
  }

  /** Keeps this call's handle, as a service that wrongly stores it would. */
  public static void keepHandle() {
    kept = tbcmd.Int_GetCommandHandle();
  }

  public static long keptHandle() {
    return kept;
  }

  public static String getParameterWithKeptHandle(String name) {
    return tbcmd.Int_GetParameter(kept, name);
  }

  /** Hands this call's handle to a thread of its own, which uses it. */
  public static String getParameterOnOwnThread(String name) throws InterruptedException {
    final long handle = tbcmd.Int_GetCommandHandle();
    final String[] result = new String[2];
    Thread thread =
        new Thread(
            () -> {
              result[0] = Long.toString(tbcmd.Int_GetCommandHandle());
              result[1] = tbcmd.Int_GetParameter(handle, name);
            });
    thread.start();
    thread.join();
    return result[0] + "|" + result[1];
  }

  /** Calls natives many times in one Java frame: none may leak local references. */
  public static int manyCalls(int times) {
    long handle = tbcmd.Int_GetCommandHandle();
    int total = 0;
    for (int i = 0; i < times; i++) {
      total += tbcmd.Int_GetParameter(handle, "name").length();
      total += tbcmd.Int_GetSource(handle).length();
      total += tbcmd.Int_IsCommand(handle, "C", "X", "client") ? 1 : 0;
    }
    return total;
  }

  /** The text's characters as hexadecimal UTF-16 units, separated by spaces. */
  public static String units(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); i++) {
      if (i > 0) out.append(' ');
      out.append(Integer.toHexString(text.charAt(i)));
    }
    return out.toString();
  }

  /** The parameter's value as UTF-16 units. */
  public static String parameterUnits(String name) {
    return units(getParameter(name));
  }

  /** Sends the text made of the given UTF-16 units as an error text. */
  public static void setErrorFromUnits(String hexUnits) {
    StringBuilder text = new StringBuilder();
    for (String unit : hexUnits.split(" ")) text.append((char) Integer.parseInt(unit, 16));
    setError(text.toString(), 0, "");
  }

  private static int[] nothing;

  /**
   * Reads the length of a null array {@code times} times, so that the VM's signal handler turns
   * each fault into a NullPointerException, interpreted and, after enough of them, compiled;
   * returns how many it caught.
   */
  public static int nullPointers(int times) {
    int caught = 0;
    for (int i = 0; i < times; i++) {
      try {
        caught += nothing.length;
      } catch (NullPointerException e) {
        caught++;
      }
    }
    return caught;
  }

  /** Leaves a Java exception pending for the caller. */
  public static void throwIt() {
    throw new IllegalStateException("left pending");
  }

  /** Counts one successful command; services of every loader share the count. */
  public static void countCommand() {
    commands.incrementAndGet();
  }

  public static long commandCount() {
    return commands.get();
  }

  public static String threadName() {
    return Thread.currentThread().getName();
  }

  public static boolean threadIsDaemon() {
    return Thread.currentThread().isDaemon();
  }

  /** Whether a live thread of the VM has this name. */
  public static boolean liveThreadNamed(String name) {
    for (Thread thread : Thread.getAllStackTraces().keySet()) {
      if (thread.getName().equals(name)) return true;
    }
    return false;
  }

  /**
   * Whether a thread made without inheriting thread-local values takes the
   * context class loader of the thread that makes it, as on JDK 17; later JDKs
   * give it the system class loader. The JDK makes the preferences' shutdown
   * hook and Swing's timer thread so.
   */
  public static boolean threadsWithoutInheritedLocalsTakeTheContextLoader() {
    Thread self = Thread.currentThread();
    ClassLoader previous = self.getContextClassLoader();
    self.setContextClassLoader(marker);
    try {
      return new Thread(null, null, "probe", 0, false).getContextClassLoader() == marker;
    } finally {
      self.setContextClassLoader(previous);
    }
  }

  /**
   * Whether ImageIO's registry notes, for each provider, the access-control
   * context of whoever registered it, as on JDK 17; JDKs without the Security
   * Manager keep no such contexts.
   */
  public static boolean imageIOKeepsAccessContexts() {
    try {
      Class.forName("javax.imageio.spi.SubRegistry").getDeclaredField("accMap");
      return true;
    } catch (ReflectiveOperationException e) {
      return false;
    }
  }

  /**
   * The frame of {@code Thread.sleep(long)} in a stack trace on this JDK, as
   * {@code StackTraceElement.toString} gives it after its module: a native
   * method's on JDK 17, a frame of Java code (with native frames above it) on
   * later JDKs.
   */
  public static String sleepFrame() throws InterruptedException {
    Thread sleeper =
        new Thread(
            () -> {
              try {
                Thread.sleep(Long.MAX_VALUE);
              } catch (InterruptedException e) {
                // ends
              }
            },
            "sleep-frame");
    sleeper.setDaemon(true);
    sleeper.start();
    try {
      while (true) {
        for (StackTraceElement frame : sleeper.getStackTrace()) {
          if (frame.getClassName().equals("java.lang.Thread") && frame.getMethodName().equals("sleep")) {
            String text = frame.toString();
            return text.substring(text.indexOf('/') + 1);
          }
        }
        Thread.sleep(1);
      }
    } finally {
      sleeper.interrupt();
      sleeper.join();
    }
  }

  /** Makes a loader of its own the calling thread's context class loader. */
  public static void setMarkerContextLoader() {
    Thread.currentThread().setContextClassLoader(marker);
  }

  public static boolean contextLoaderIsMarker() {
    return Thread.currentThread().getContextClassLoader() == marker;
  }

  /** Keeps an object reachable for the life of the VM. */
  public static synchronized void keep(Object object) {
    pinned.add(object);
  }

  /**
   * What the VM keeps after a few collections: the bytes of the heap and of
   * class metadata in use.
   */
  public static long retainedBytes() {
    for (int i = 0; i < 3; i++) {
      System.gc();
    }
    long used = ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
    for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
      if (pool.getName().equals("Metaspace")) {
        used += pool.getUsage().getUsed();
      }
    }
    return used;
  }

  /** The classes loaded now, after a collection. */
  public static int loadedClasses() {
    System.gc();
    return ManagementFactory.getClassLoadingMXBean().getLoadedClassCount();
  }
}
