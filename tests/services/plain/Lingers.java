import com.ardenwick.tolbry.ServiceCommand;

/**
 * Each command starts a thread that is no daemon and sleeps for the milliseconds of the
 * parameter "ms": until it ends, the VM's destruction waits for it.
 */
public class Lingers {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    long ms = Long.parseLong(ServiceCommand.current().getParameter("ms"));
    Thread lingering =
        new Thread(
            () -> {
              try {
                Thread.sleep(ms);
              } catch (InterruptedException e) {
                // ends
              }
            },
            "lingering");
    lingering.setDaemon(false);
    lingering.start();
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
