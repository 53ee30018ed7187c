/** {@link BenchParamLib} through the benchmark's own raw native. */
public class BenchParamRaw {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    long host = BenchNatives.hostObject();
    String name = BenchNatives.rawGetParameter(host, "which");
    int calls = Integer.parseInt(BenchNatives.rawGetParameter(host, "calls"));
    long total = 0;
    for (int i = 0; i < calls; ++i) {
      total += BenchNatives.rawGetParameter(host, name).length();
    }
    return total > 0;
  }

  public boolean Exit() {
    return true;
  }
}
