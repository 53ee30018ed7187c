import com.ardenwick.tolbry.ServiceCommand;

/** A service whose methods are static. */
public class StaticService {
  public static boolean Init() {
    return true;
  }

  public static boolean Command() {
    ServiceCommand.current().setError("static command", 0, "");
    return true;
  }

  public static boolean Exit() {
    return true;
  }
}
