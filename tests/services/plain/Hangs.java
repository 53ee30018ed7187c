import com.ardenwick.tolbry.ServiceCommand;

/**
 * Blocks for ever in the method that the parameter "hang" names ("Command" or "Exit"), after
 * it has sent the host the line BLOCKING; with "hang" set to "Host" its command sends the line
 * HOST_BLOCKS, which a test host never answers.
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
