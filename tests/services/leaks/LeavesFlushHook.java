/** Adds a shutdown hook in Init, with a Runnable of its own, that nothing removes. */
public class LeavesFlushHook {
  /** What the hook runs. */
  static final class Flush implements Runnable {
    @Override
    public void run() {}
  }

  public boolean Init() {
    Runtime.getRuntime().addShutdownHook(new Thread(new Flush(), "flush-hook"));
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
