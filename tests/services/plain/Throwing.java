/** Every method throws. */
public class Throwing {
  public boolean Init() {
    throw new IllegalStateException("init fails");
  }

  public boolean Command() {
    throw new IllegalStateException("command fails");
  }

  public static int main() {
    throw new IllegalStateException("main fails");
  }
}
