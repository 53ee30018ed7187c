import com.ardenwick.tolbry.tbrend;

/** Refuses every render without touching any member of its request. */
public class MinimalRefuser {
  public boolean Init() {
    return true;
  }

  public boolean Render(tbrend r) {
    return r == null;
  }
}
