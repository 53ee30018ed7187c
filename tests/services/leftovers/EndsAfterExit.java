/** Starts a thread in Init that ends about a second after Exit, as libraries that shut down cleanly do. */
public class EndsAfterExit {
  private final java.util.concurrent.CountDownLatch exited = new java.util.concurrent.CountDownLatch(1);

  public boolean Init() {
    Thread worker =
        new Thread(
            () -> {
              try {
                exited.await();
                Thread.sleep(1000);
              } catch (InterruptedException e) {
                // ends
              }
            },
            "ends-after-exit");
    worker.setDaemon(true);
    worker.start();
    return true;
  }

  public boolean Exit() {
    exited.countDown();
    return true;
  }
}
