import com.ardenwick.tolbry.ServiceCommand;
import java.io.File;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A service that is replaced while it serves. Init takes its version from the parameter
 * "version" (and fails when the parameter "fail" is set), and is slow to finish, so that a
 * command that reached an instance before its Init had returned would see it unready. A command
 * answers "VERSION" as the error text (or "unready VERSION" and false), and waits for the file
 * named by the parameter "wait" when given (30 seconds at most), or runs the host command line of
 * the parameter "host" when given. Exit answers "exit VERSION with N in flight" and fails when
 * the parameter "failexit" was set at Init or when commands are still running in the instance.
 */
public class Swapped {
  private final AtomicInteger inFlight = new AtomicInteger();
  private volatile boolean ready;
  private volatile String version = "?";
  private volatile boolean failExit;

  public boolean Init() throws InterruptedException {
    ServiceCommand call = ServiceCommand.current();
    version = call.getParameter("version");
    failExit = call.parameterExists("failexit");
    call.setError("init " + version, 0, "");
    if (call.parameterExists("fail")) {
      return false;
    }
    Thread.sleep(20);
    ready = true;
    return true;
  }

  public boolean Command() throws InterruptedException {
    inFlight.incrementAndGet();
    try {
      ServiceCommand call = ServiceCommand.current();
      if (!ready) {
        call.setError("unready " + version, 0, "");
        return false;
      }
      call.setError(version, 0, "");
      String host = call.getParameter("host");
      if (!host.isEmpty()) {
        return call.command(host);
      }
      String file = call.getParameter("wait");
      if (!file.isEmpty()) {
        for (int i = 0; i < 3000 && !new File(file).exists(); i++) {
          Thread.sleep(10);
        }
      }
      return true;
    } finally {
      inFlight.decrementAndGet();
    }
  }

  public boolean Exit() {
    int running = inFlight.get();
    ServiceCommand.current().setError("exit " + version + " with " + running + " in flight", 0, "");
    return running == 0 && !failExit;
  }
}
