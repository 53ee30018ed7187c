import com.ardenwick.tolbry.HostLogHandler;
import com.ardenwick.tolbry.Service;
import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * Logs through java.util.logging with a HostLogHandler, and through a
 * System.Logger: "started" and "system ready" in Init, a warning with an
 * exception in Command.
 */
public class Logs implements Service {
  private static final Logger LOG = Logger.getLogger("logs.jul");
  private HostLogHandler handler;

  @Override
  public boolean Init() {
    handler = new HostLogHandler();
    LOG.addHandler(handler);
    LOG.setUseParentHandlers(false);
    LOG.info("started");
    System.getLogger("logs.system").log(System.Logger.Level.INFO, "system {0}", "ready");
    return true;
  }

  @Override
  public boolean Command() {
    LOG.log(Level.WARNING, "failed", new IllegalStateException("boom"));
    return true;
  }

  @Override
  public boolean Exit() {
    LOG.removeHandler(handler);
    handler.close();
    return true;
  }
}
