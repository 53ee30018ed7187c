/**
 * The plain Java side of the start-up cases: the work of the service's
 * command in main, then "done" on standard output.
 */
public final class StartupMain {
  private StartupMain() {}

  public static void main(String[] args) {
    String result = StartupWork.run(args.length > 0 ? args[0] : "Ada");
    System.out.println(result.isEmpty() ? "failed" : "done");
  }
}
