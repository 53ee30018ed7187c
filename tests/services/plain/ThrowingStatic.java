/** Its static initialiser throws, so the class cannot be initialised. */
public class ThrowingStatic {
  static final int VALUE = compute();

  static int compute() {
    throw new IllegalStateException("static fails");
  }

  public boolean Init() {
    return VALUE > 0;
  }
}
