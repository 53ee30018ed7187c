import com.ardenwick.tolbry.ServiceCommand;
import java.io.File;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Holds a monitor and a ReentrantLock while it waits for the file named by the parameter "file"
 * (30 seconds at most: false then), so that a thread dump taken meanwhile shows its frame with
 * both.
 */
public class Holds {
  private static final Object MONITOR = new Object();
  private static final ReentrantLock LOCK = new ReentrantLock();

  public boolean Init() {
    return true;
  }

  public boolean Command() throws InterruptedException {
    String file = ServiceCommand.current().getParameter("file");
    LOCK.lock();
    try {
      synchronized (MONITOR) {
        return waitFor(new File(file));
      }
    } finally {
      LOCK.unlock();
    }
  }

  private static boolean waitFor(File file) throws InterruptedException {
    for (int i = 0; i < 3000; i++) {
      if (file.exists()) {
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
