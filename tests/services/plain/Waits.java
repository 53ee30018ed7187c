import com.ardenwick.tolbry.ServiceCommand;
import java.io.File;

/**
 * Tells the host that it runs, prints a line of its own, tells the host that it waits, then
 * waits until the file named by the parameter "file" exists (30 seconds at most: false then).
 */
public class Waits {
  public boolean Init() {
    return true;
  }

  public boolean Command() throws InterruptedException {
    ServiceCommand call = ServiceCommand.current();
    String file = call.getParameter("file");
    call.setError("running", 0, "");
    System.out.println("printed by Java");
    call.setError("waiting for " + file, 0, "");
    for (int i = 0; i < 3000; i++) {
      if (new File(file).exists()) {
        return true;
      }
      Thread.sleep(10);
    }
    return false;
  }

  public boolean Exit() {
    return true;
  }
}
