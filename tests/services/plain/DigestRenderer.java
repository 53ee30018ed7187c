import com.ardenwick.tolbry.tbrend;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;

/**
 * Renders the SHA-256 digest of its input in hexadecimal: from its Init on, it
 * needs the security providers that its Java runtime's settings name.
 */
public class DigestRenderer {
  private MessageDigest digest;

  public boolean Init() throws NoSuchAlgorithmException {
    digest = MessageDigest.getInstance("SHA-256");
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) {
    StringBuilder hex = new StringBuilder();
    for (byte b : digest.digest(r.getInput())) {
      hex.append(String.format("%02x", b));
    }
    r.setOutput(hex.toString());
    r.setContentType("text/plain");
    return true;
  }
}
