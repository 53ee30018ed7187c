import com.ardenwick.tolbry.ServiceCommand;
import tbtest.ThreadProbe;

/**
 * Its command reports, as its error text, how it found its thread, then changes
 * what the parameter "change" names (ThreadProbe.change) and, with "inner", runs
 * a host command and adds whether its own change outlived it. With "sleep" it
 * first sleeps that many milliseconds. Made, and in its int main(), it changes
 * everything.
 */
public class ChangesThread {
  public ChangesThread() {
    ThreadProbe.change("all");
  }

  public boolean Init() {
    return true;
  }

  public boolean Command() throws InterruptedException {
    ServiceCommand call = ServiceCommand.current();
    String text = ThreadProbe.describe();
    String sleep = call.getParameter("sleep");
    if (!sleep.isEmpty()) {
      Thread.sleep(Long.parseLong(sleep));
    }
    ThreadProbe.change(call.getParameter("change"));
    if (!call.getParameter("inner").isEmpty()) {
      String mine = ThreadProbe.describe();
      call.run("RUN_INNER");
      String after = ThreadProbe.describe();
      text += after.equals(mine) ? " | kept" : " | lost: " + after;
    }
    call.setError(text, 0, "");
    return true;
  }

  public int main() {
    ThreadProbe.change("all");
    return 0;
  }

  public boolean Exit() {
    return true;
  }
}
