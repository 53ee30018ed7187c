package tbtest;

/**
 * A class whose initialisation takes as long as a test wants, for the driver
 * manager to load at its start (named in the system property {@code
 * jdbc.drivers}, whose classes it initialises through the system class loader;
 * they need not be drivers): its static initialiser waits until the system
 * property {@code tbtest.slowDriver.release} is set (30 seconds at most), then
 * sets {@code tbtest.slowDriver.done}.
 */
public final class SlowStart {
  static {
    long end = System.nanoTime() + 30_000_000_000L;
    while (System.getProperty("tbtest.slowDriver.release") == null && System.nanoTime() < end) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        break;
      }
    }
    System.setProperty("tbtest.slowDriver.done", "true");
  }

  private SlowStart() {}
}
