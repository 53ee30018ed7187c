import com.ardenwick.tolbry.ServiceCommand;

/** An instance service: each command echoes its parameter "x" through a host command. */
public class Basic {
  public boolean Init() {
    ServiceCommand.current().setError("init", 0, "");
    return !ServiceCommand.current().parameterExists("refuseInit");
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    String output = call.run("ECHO " + call.getParameter("x"));
    call.setError(output, 1, "");
    return !call.parameterExists("fail");
  }

  public boolean Exit() {
    ServiceCommand.current().setError("exit", 0, "");
    return !ServiceCommand.current().parameterExists("refuseExit");
  }
}
