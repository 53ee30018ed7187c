/** Cannot be instantiated without arguments. */
public class NoDefaultConstructor {
  public NoDefaultConstructor(int value) {
    if (value < 0) throw new IllegalArgumentException();
  }

  public boolean Init() {
    return true;
  }
}
