import com.ardenwick.tolbry.tbcmd;

/**
 * Reads the parameter named by the parameter "which" as many times as the
 * parameter "calls" says, through the library's native.
 */
public class BenchParamLib {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    long handle = tbcmd.Int_GetCommandHandle();
    String name = tbcmd.Int_GetParameter(handle, "which");
    int calls = Integer.parseInt(tbcmd.Int_GetParameter(handle, "calls"));
    long total = 0;
    for (int i = 0; i < calls; ++i) {
      total += tbcmd.Int_GetParameter(handle, name).length();
    }
    return total > 0;
  }

  public boolean Exit() {
    return true;
  }
}
