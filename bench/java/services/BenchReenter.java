/** A service whose command calls back into the host, which commands another service. */
public class BenchReenter {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    return BenchNatives.reenter();
  }

  public boolean Exit() {
    return true;
  }
}
