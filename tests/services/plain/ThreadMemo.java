import com.ardenwick.tolbry.ServiceCommand;

/** Counts the commands that ran on the current Java thread, in a ThreadLocal. */
public class ThreadMemo {
  private static final ThreadLocal<Integer> calls = ThreadLocal.withInitial(() -> 0);

  public boolean Init() {
    return true;
  }

  public boolean Command() {
    int count = calls.get() + 1;
    calls.set(count);
    ServiceCommand.current().setError("call " + count + " on this thread", 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
