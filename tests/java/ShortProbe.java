/** Reaches the host through the short native names, with the handle as a Java int. */
public final class ShortProbe {
  private ShortProbe() {}

  public static String commandParameter(String name) {
    long handle = tbcmd.Int_GetCommandHandle();
    if (handle != (int) handle) return "<handle does not fit an int>";
    return tbcmd.Int_GetParameter((int) handle, name);
  }

  public static String commandRun(String line) {
    int handle = (int) tbcmd.Int_GetCommandHandle();
    return tbcmd.Int_Command(handle, line) ? tbcmd.Int_GetResult(handle) : null;
  }

  public static String interfaceParameter(String name) {
    long handle = tbsint.Int_GetCommandHandle();
    if (handle != (int) handle) return "<handle does not fit an int>";
    return tbsint.Int_GetParameter((int) handle, name);
  }

  public static String interfaceRun(String line) {
    int handle = (int) tbsint.Int_GetCommandHandle();
    return tbsint.Int_Command(handle, line) == 1 ? tbsint.Int_GetResult(handle) : null;
  }
}
