import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;

/** Reads a resource of its own jar through its URL, as many libraries do. */
public class ReadsItsJar {
  public boolean Init() throws IOException {
    URL url = ReadsItsJar.class.getResource("/tbleaks/leaks.txt");
    try (InputStream in = url.openStream()) {
      ServiceCommand.current().setError(new String(in.readAllBytes(), "UTF-8").trim(), 0, "");
    }
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
