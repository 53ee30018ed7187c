/** Command returns an int, so no command can succeed. */
public class WrongSignature {
  public boolean Init() {
    return true;
  }

  public int Command() {
    return 1;
  }

  public boolean Exit() {
    return true;
  }
}
