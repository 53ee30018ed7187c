/** Its constructor throws. */
public class ThrowingConstructor {
  public ThrowingConstructor() {
    throw new IllegalStateException("no");
  }
}
