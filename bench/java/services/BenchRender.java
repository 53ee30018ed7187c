import com.ardenwick.tolbry.tbrend;

/** A renderer that hands its input back as its output. */
public class BenchRender {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend request) {
    request.ContentType = "application/octet-stream";
    request.setOutput(request.getInput());
    return true;
  }
}
