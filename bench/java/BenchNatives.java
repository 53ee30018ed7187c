/**
 * Natives that the benchmark registers itself, for its services. The class
 * lies on the VM's class path, so that every service loader reaches this one
 * class through its parent.
 */
public final class BenchNatives {
  private BenchNatives() {}

  /**
   * Runs the benchmark's inner commands from inside a command, for as long as
   * the benchmark's round lasts.
   *
   * @return true when every inner command succeeded
   */
  public static native boolean reenter();

  /**
   * Returns the address of the host object of the command in progress on the
   * calling thread, for {@link #rawGetParameter(long, String)}.
   *
   * @return the address, or 0 outside a command
   */
  public static native long hostObject();

  /**
   * Reads a parameter from the host object at {@code host} the way a native
   * written straight against JNI would: the same host calls as the library's
   * Int_GetParameter, with JNI's own modified UTF-8 conversions.
   *
   * @param host what {@link #hostObject()} returned
   * @param name the parameter's name
   * @return the parameter's value
   */
  public static native String rawGetParameter(long host, String name);
}
