/** Takes commands, but its exit method is written in another case. */
public class MisspeltExit {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    return true;
  }

  public boolean exit() {
    return true;
  }
}
