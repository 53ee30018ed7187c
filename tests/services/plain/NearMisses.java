import com.ardenwick.tolbry.tbrend;

/**
 * Has none of the methods that the library calls, only near misses of them: a
 * name in another case, another result, a parameter, a letter off, a static
 * renderer.
 */
public class NearMisses {
  public boolean init() {
    return true;
  }

  public void Command() {}

  public boolean Command(String line) {
    return line != null;
  }

  public boolean Exti() {
    return true;
  }

  public static boolean Render(tbrend r) {
    return r != null;
  }
}
