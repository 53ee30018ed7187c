import com.ardenwick.tolbry.ServiceCommand;

/**
 * Loads in Init the JNI library that the parameter "library" names (the one of the service
 * NativeUser, which lies elsewhere) and calls it.
 */
public class NativeNeighbour {
  private static native int answer();

  public boolean Init() {
    System.load(ServiceCommand.current().getParameter("library"));
    return answer() == 42;
  }

  public boolean Exit() {
    return true;
  }
}
