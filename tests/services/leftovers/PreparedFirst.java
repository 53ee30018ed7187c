/**
 * A service that tells whether the JDK's facilities were prepared before any
 * of its code ran: its static initialiser, its first code, looks whether the
 * slow driver that the VM's jdbc.drivers names (tbtest.SlowStart) has finished
 * its initialisation, which the driver manager's preparation waits for. Init
 * returns what it saw.
 */
public class PreparedFirst {
  private static final boolean DRIVERS_READY = Boolean.getBoolean("tbtest.slowDriver.done");

  public boolean Init() {
    return DRIVERS_READY;
  }

  public boolean Command() {
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
