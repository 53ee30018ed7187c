/** Starts a thread in Init that nothing stops. */
public class LeavesThread {
  public boolean Init() {
    Thread worker =
        new Thread(
            () -> {
              try {
                Thread.sleep(Long.MAX_VALUE);
              } catch (InterruptedException e) {
                // ends
              }
            },
            "leaky-worker");
    worker.setDaemon(true);
    worker.start();
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
