import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceInterface;
import java.util.concurrent.CountDownLatch;

/**
 * Keeps its ServiceCommand beyond the call it belongs to, as a service must not,
 * and reports what using it later does: the parameter "step" says what to do,
 * the error text (code 1) what happened.
 *   keep     keeps the command of this call
 *   reuse    reads the parameter "x" through the kept command
 *   task     keeps it and starts a thread that reads "x" through it once the
 *            step "report" lets it, which comes after this command returned
 *   report   lets the task go, waits for it and reports what it saw
 *   nested   keeps it and sends the host command "NESTED", which the test's
 *            host answers by running this service's step "reuse" on the thread
 *   inner    reads "x" through the kept command and then through its own one
 * A direct run of reuseInterface keeps its ServiceInterface in the system
 * properties (each run has a class loader of its own) and uses the one kept by
 * the run before.
 */
public class KeepsCommand {
  private static ServiceCommand kept;
  private static Thread task;
  private static final CountDownLatch release = new CountDownLatch(1);
  private static volatile String seenByTask = "";

  public boolean Init() {
    return true;
  }

  // What reading "x" through `command` gives: its value, or the exception.
  private static String read(ServiceCommand command) {
    try {
      return "value " + command.getParameter("x");
    } catch (IllegalStateException e) {
      return "IllegalStateException: " + e.getMessage();
    }
  }

  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();
    switch (cmd.getParameter("step")) {
      case "keep":
        kept = cmd;
        return true;
      case "reuse":
        cmd.setError(read(kept), 1, "");
        return true;
      case "task":
        kept = cmd;
        task = new Thread(() -> {
          try {
            release.await();
          } catch (InterruptedException e) {
            return;
          }
          seenByTask = read(kept);
        });
        task.start();
        return true;
      case "report":
        release.countDown();
        try {
          task.join();
        } catch (InterruptedException e) {
          return false;
        }
        cmd.setError(seenByTask, 1, "");
        return true;
      case "nested":
        kept = cmd;
        return cmd.command("NESTED");
      case "inner":
        cmd.setError(read(kept) + "; own " + read(cmd), 1, "");
        return true;
      default:
        return false;
    }
  }

  public boolean Exit() {
    return true;
  }

  public static int reuseInterface() {
    ServiceInterface now = ServiceInterface.current();
    Object before = System.getProperties().put("KeepsCommand.interface", now);
    if (before == null) {
      return 0;
    }
    try {
      ((ServiceInterface) before).getParameter("x");
      now.setError("no exception");
    } catch (IllegalStateException e) {
      now.setError("IllegalStateException: " + e.getMessage());
    }
    return 0;
  }
}
