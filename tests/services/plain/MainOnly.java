import com.ardenwick.tolbry.ServiceInterface;

/** Declares only Main, static, and reports through the service interface. */
public class MainOnly {
  public static int Main() {
    ServiceInterface call = ServiceInterface.current();
    call.setError("ran with " + call.getParameter("p"));
    return 0;
  }
}
