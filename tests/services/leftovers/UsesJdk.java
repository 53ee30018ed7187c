import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceExecutors;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Uses, in Init, the JDK facility that the parameter "use" names, one that
 * starts a thread or notes a loader on first use, and stops nothing in Exit.
 */
public class UsesJdk {
  // Ends the thread of "ending-jdk-thread" a moment after Exit.
  private static final CountDownLatch exited = new CountDownLatch(1);
  private static String use;

  public boolean Init() throws Exception {
    use = ServiceCommand.current().getParameter("use");
    switch (use) {
      case "process":
        if (!new ProcessBuilder("true").start().waitFor(10, TimeUnit.SECONDS)) {
          return false;
        }
        // The thread that waited for the process is the JDK's, and it does not
        // take this service's loader along.
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
          if (thread.getName().equals("process reaper")
              && thread.getContextClassLoader() == UsesJdk.class.getClassLoader()) {
            ServiceCommand.current().setError("the process reaper has the service's loader", 1, "");
            return false;
          }
        }
        return true;
      case "preferences":
        java.util.prefs.Preferences.userRoot().node("tbtest").get("key", "none");
        return true;
      case "swing-timer":
        javax.swing.Timer timer = new javax.swing.Timer(1, event -> {});
        timer.setRepeats(false);
        timer.start();
        return true;
      case "imageio":
        javax.imageio.ImageIO.getReaderFormatNames();
        return true;
      case "drivers":
        java.sql.DriverManager.getDrivers();
        return true;
      case "logging":
        java.util.logging.Logger.getLogger("tbtest").fine("used");
        return true;
      case "ending-jdk-thread":
        // A pool's thread, as the JDK's are, that holds this service's loader as
        // context loader and ends 30 ms after Exit, as an executor shut down
        // there ends its last worker.
        tbtest.Probe.startAsTheJdkDoes(
            () -> {
              try {
                exited.await();
                Thread.sleep(30);
              } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
              }
            },
            "ending-worker",
            Thread.currentThread().getContextClassLoader());
        return true;
      case "task-ending-after-exit":
      case "task-running-after-exit":
        return true;
      default:
        throw new IllegalArgumentException("no facility " + use);
    }
  }

  public boolean Exit() throws InterruptedException {
    exited.countDown();
    if (use.startsWith("task-")) {
      boolean ends = use.equals("task-ending-after-exit");
      // A task given to a pool through ServiceExecutors, which has finished
      // its work when Exit returns but not yet put the pool thread's context
      // loader back, as a CompletableFuture's task completes its future
      // first; it ends 30 ms later ("task-ending-after-exit") or never.
      CountDownLatch done = new CountDownLatch(1);
      tbtest.Probe.startPoolWorker(
          ServiceExecutors.wrapRunnable(
              () -> {
                done.countDown();
                try {
                  Thread.sleep(ends ? 30 : Long.MAX_VALUE);
                } catch (InterruptedException e) {
                  Thread.currentThread().interrupt();
                }
              }),
          "pool-worker");
      done.await();
    }
    return true;
  }
}
