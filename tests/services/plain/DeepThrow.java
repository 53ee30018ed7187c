/** Command throws from ten calls down, with a cause thrown further down still. */
public class DeepThrow {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    return down(10);
  }

  private static boolean down(int depth) {
    if (depth > 0) {
      return down(depth - 1);
    }
    try {
      return cause(3);
    } catch (IllegalArgumentException e) {
      throw new IllegalStateException("deep down", e);
    }
  }

  private static boolean cause(int depth) {
    if (depth > 0) {
      return cause(depth - 1);
    }
    throw new IllegalArgumentException("the root");
  }

  public boolean Exit() {
    return true;
  }
}
