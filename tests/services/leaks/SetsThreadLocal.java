import com.ardenwick.tolbry.ServiceCommand;
import java.net.URL;
import java.net.URLClassLoader;
import tbtest.ThreadProbe;

/**
 * Leaves ThreadLocal entries that belong to its loader on every thread that runs
 * its Init or Command, and removes none: a value of its own class, one of its
 * loader's children, its class, a String under a key of its own class, and an
 * inheritable value of its own class. Its command reports whether the thread
 * still had its value from before. Init has its loader watched.
 */
public class SetsThreadLocal {
  private static final ThreadLocal<SetsThreadLocal> instance = new ThreadLocal<>();
  private static final ThreadLocal<ClassLoader> child = new ThreadLocal<>();
  private static final ThreadLocal<Class<?>> type = new ThreadLocal<>();
  private static final ThreadLocal<String> ownKey = new ThreadLocal<String>() {};
  private static final InheritableThreadLocal<SetsThreadLocal> inherited =
      new InheritableThreadLocal<>();

  public boolean Init() {
    ThreadProbe.watch(SetsThreadLocal.class.getClassLoader());
    set();
    return true;
  }

  public boolean Command() {
    ServiceCommand.current().setError(instance.get() == this ? "had" : "fresh", 0, "");
    set();
    return true;
  }

  public boolean Exit() {
    return true;
  }

  private void set() {
    instance.set(this);
    child.set(new URLClassLoader(new URL[0], SetsThreadLocal.class.getClassLoader()));
    type.set(SetsThreadLocal.class);
    ownKey.set("text");
    inherited.set(this);
  }
}
