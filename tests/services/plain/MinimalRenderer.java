import com.ardenwick.tolbry.tbrend;

/** Renders without touching any member of its request, so it runs with any tbrend. */
public class MinimalRenderer {
  public boolean Init() {
    return true;
  }

  public boolean Render(tbrend r) {
    return r != null;
  }
}
