import com.ardenwick.tolbry.ServiceCommand;

/**
 * Each command sleeps the milliseconds of its parameter "ms" and reports how long its body took
 * by its own clock, "took=NANOSECONDS", as its error text.
 */
public class Sleeps {
  public boolean Init() {
    return true;
  }

  public boolean Command() throws InterruptedException {
    long begin = System.nanoTime();
    ServiceCommand call = ServiceCommand.current();
    Thread.sleep(Long.parseLong(call.getParameter("ms")));
    call.setError("took=" + (System.nanoTime() - begin), 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
