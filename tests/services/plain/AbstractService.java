/** Abstract: cannot be instantiated. */
public abstract class AbstractService {
  public boolean Init() {
    return true;
  }
}
