/** Counts each run of its Init in tbtest.Probe's counter; its Exit is static. */
public class CountsInit {
  public boolean Init() {
    tbtest.Probe.countCommand();
    return true;
  }

  public boolean Command() {
    return true;
  }

  public static boolean Exit() {
    return true;
  }
}
