/** Command returns an int: TB_INIT_SERVICE refuses it, since no command could succeed. */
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
