import com.ardenwick.tolbry.ServiceCommand;

/** A plain-directory twin of the versioned jar services. */
public class Version {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand.current().setError("plain", 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
