import com.ardenwick.tolbry.ServiceCommand;

/** Sets as its error the system property named by the parameter "name". */
public class SystemProperty {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    call.setError(String.valueOf(System.getProperty(call.getParameter("name"))), 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
