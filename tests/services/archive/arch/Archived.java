package arch;

import com.ardenwick.tolbry.ServiceCommand;

/** A service that lives in an archive. */
public class Archived {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand.current().setError("archived", 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public static int main() {
    return 0;
  }
}
