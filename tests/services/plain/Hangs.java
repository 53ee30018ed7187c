import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.tbrend;

/**
 * Blocks for ever in the method that the parameter "hang" names ("Command" or "Exit"), after
 * it has sent the host the line BLOCKING; with "hang" set to "Host" its command sends the line
 * HOST_BLOCKS, which a test host never answers. Its render blocks for ever when the first text
 * is "hang".
 */
public class Hangs {
  public boolean Init() {
    return true;
  }

  public boolean Command() throws InterruptedException {
    return hangIn("Command");
  }

  public boolean Exit() throws InterruptedException {
    return hangIn("Exit");
  }

  public boolean Render(tbrend r) throws InterruptedException {
    while (r.getFirstText().equals("hang")) {
      Thread.sleep(Long.MAX_VALUE);
    }
    return true;
  }

  private static boolean hangIn(String method) throws InterruptedException {
    ServiceCommand call = ServiceCommand.current();
    String hang = call.getParameter("hang");
    if (method.equals("Command") && hang.equals("Host")) {
      call.run("HOST_BLOCKS");
    }
    if (!hang.equals(method)) {
      return true;
    }
    call.run("BLOCKING");
    for (;;) {
      Thread.sleep(Long.MAX_VALUE);
    }
  }
}
