import com.ardenwick.tolbry.ServiceCommand;

/** Its command asks the host to run another service's command on the same thread. */
public class Reentrant {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    String inner = call.run("RUN_INNER");
    ServiceCommand again = ServiceCommand.current();
    boolean ownLoader =
        Thread.currentThread().getContextClassLoader() == Reentrant.class.getClassLoader();
    call.setError(inner + " then " + again.getParameter("x") + " context=" + ownLoader, 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
