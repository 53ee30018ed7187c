import com.ardenwick.tolbry.ServiceCommand;
import java.io.File;
import java.net.URISyntaxException;

/**
 * Loads the JNI library libtbnative.so that lies beside its jar with System.load, from its own
 * class loader, as a JDBC driver with native code does, and calls it in every method. With the
 * parameter "hold" its Init starts a daemon thread "native-holder" that never ends and so keeps
 * the service's class loader alive after its exit.
 */
public class NativeUser {
  private static native int answer();

  public boolean Init() throws URISyntaxException {
    File jar = new File(NativeUser.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    System.load(new File(jar.getParentFile(), "libtbnative.so").getPath());
    if (ServiceCommand.current().parameterExists("hold")) {
      Thread holder =
          new Thread(
              () -> {
                try {
                  Thread.sleep(Long.MAX_VALUE);
                } catch (InterruptedException e) {
                  // ends
                }
              },
              "native-holder");
      holder.setDaemon(true);
      holder.start();
    }
    return answer() == 42;
  }

  public boolean Command() {
    return answer() == 42;
  }

  public boolean Exit() {
    return answer() == 42;
  }
}
