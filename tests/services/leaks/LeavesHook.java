/** Adds a shutdown hook in Init that nothing removes. */
public class LeavesHook {
  public boolean Init() {
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {}, "leaky-hook"));
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
