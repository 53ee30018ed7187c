import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.tbrend;

/**
 * Echoes its parameter "x" through a host command and reports the answer; counts
 * every command that succeeds in a counter that outlives its loader. Renders its
 * input back.
 */
public class Churn {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    String x = call.getParameter("x");
    String answer = call.run("ECHO " + x);
    boolean ownLoader = Thread.currentThread().getContextClassLoader() == Churn.class.getClassLoader();
    call.setError(answer + (ownLoader ? "" : " foreign loader"), 1, "");
    if (!ownLoader || !answer.equals("ECHO " + x)) return false;
    tbtest.Probe.countCommand();
    return true;
  }

  public boolean Render(tbrend r) {
    r.setOutput(r.getInput());
    r.setContentType("churn/" + r.getFirstText());
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
