import com.ardenwick.tolbry.ServiceCommand;

/**
 * Starts a thread in Init that ends about a second after Exit, as libraries that shut down cleanly
 * do; or, when the parameter "use" is "long", a minute after it, for a check that must find it
 * still running however slowly the machine goes.
 */
public class EndsAfterExit {
  private final java.util.concurrent.CountDownLatch exited = new java.util.concurrent.CountDownLatch(1);

  public boolean Init() {
    final long lingerMillis = "long".equals(ServiceCommand.current().getParameter("use")) ? 60000 : 1000;
    Thread worker =
        new Thread(
            () -> {
              try {
                exited.await();
                Thread.sleep(lingerMillis);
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
