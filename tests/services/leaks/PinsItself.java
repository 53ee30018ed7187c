/** Leaves its instance in a static field of a class outside its own loader. */
public class PinsItself {
  public boolean Init() {
    tbtest.Probe.keep(this);
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
