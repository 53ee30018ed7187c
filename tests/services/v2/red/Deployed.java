package red;

import com.ardenwick.tolbry.ServiceCommand;

/** One version of a service that is redeployed. */
public class Deployed {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand.current().setError("v2", 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
