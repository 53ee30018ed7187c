import java.io.FileOutputStream;
import java.nio.file.Path;
import java.nio.file.Paths;

/** Opens a file in its own directory in Init and never closes it. */
public class LeavesFileOpen {
  public boolean Init() throws Exception {
    Path directory = Paths.get(LeavesFileOpen.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    FileOutputStream log = new FileOutputStream(directory.resolve("left-open.log").toFile());
    log.write('x');
    // Kept outside the service, so that no collection closes it.
    tbtest.Probe.keep(log);
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
