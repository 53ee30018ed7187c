/** The service of the command cases: every method returns true at once. */
public class BenchTrivial {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
