import com.ardenwick.tolbry.ServiceCommand;

/** A service whose command uses the Java API the way services do, many times over. */
public class ApiCalls {
  /** ServiceCommand.current() and one parameter read, per round. */
  public static final int ROUNDS = 100;

  public boolean Init() {
    return true;
  }

  public boolean Command() {
    int length = 0;
    for (int i = 0; i < ROUNDS; i++) {
      length += ServiceCommand.current().getParameter("x").length();
    }
    return length == ROUNDS;
  }

  public boolean Exit() {
    return true;
  }
}
