/** A default-package interface class: the natives reached by their short names, int handle. */
public final class tbcmd {
  static {
    System.load(System.getProperty("tbjava.library"));
  }

  private tbcmd() {}

  public static native long Int_GetCommandHandle();

  public static native String Int_GetParameter(int handle, String name);

  public static native boolean Int_Command(int handle, String line);

  public static native String Int_GetResult(int handle);

  public static native boolean Int_IsCommand(int handle, String cls, String cmd, String source);
}
