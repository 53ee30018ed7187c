import com.ardenwick.tolbry.ServiceCommand;

/** Ends the process with the code of its parameter "exit", when it has one. */
public class Exits {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    if (call.parameterExists("exit")) {
      System.exit(Integer.parseInt(call.getParameter("exit")));
    }
    return true;
  }
}
