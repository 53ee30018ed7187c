/** Lives in a jar beside the services. */
public final class LibHelper {
  private LibHelper() {}

  public static String greet() {
    return "helper from jar";
  }
}
