/** Leaves its instance among the system properties. */
public class PinsInSystemProperties {
  public boolean Init() {
    System.getProperties().put("tbtest.pinned", this);
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
