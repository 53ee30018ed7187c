import com.ardenwick.tolbry.ServiceCommand;

/** Needs a class from a jar beside it, and reports what it sees of its loaders. */
public class UsesLibrary {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    ClassLoader own = UsesLibrary.class.getClassLoader();
    ClassLoader context = Thread.currentThread().getContextClassLoader();
    call.setError(LibHelper.greet() + " context=" + (context == own), 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
