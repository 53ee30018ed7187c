/** A service whose every command keeps its thread busy for 50 microseconds. */
public class BenchBusy {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    long end = System.nanoTime() + 50_000;
    while (System.nanoTime() < end) {
      // busy
    }
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
