import com.ardenwick.tolbry.ServiceCommand;
import java.util.concurrent.atomic.AtomicLong;
import org.mozilla.javascript.Context;
import org.mozilla.javascript.Scriptable;
import org.mozilla.javascript.ScriptableObject;

/**
 * Rhino, compiling JavaScript to classes: Init defines functions in a shared,
 * sealed scope; each command runs a script in a scope of its own on top of it
 * and checks the result.
 */
public class RhinoScripts {
  private static final String LIBRARY =
      "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
          + "function words(text) { return text.split(' ').map(function (w) { return w.length; }).join(','); }\n";
  private ScriptableObject shared;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() {
    Context context = Context.enter();
    try {
      shared = context.initStandardObjects(null, true);
      context.evaluateString(shared, LIBRARY, "library.js", 1, null);
      shared.sealObject();
    } finally {
      Context.exit();
    }
    return true;
  }

  public boolean Command() {
    long number = next.incrementAndGet();
    Context context = Context.enter();
    try {
      Scriptable scope = context.newObject(shared);
      scope.setPrototype(shared);
      scope.setParentScope(null);
      scope.put("n", scope, number % 10);
      Object result = context.evaluateString(scope, "fib(20 + n % 3) + ':' + words('a bb ccc')", "command.js", 1, null);
      int[] fibs = {6765, 10946, 17711};
      String expected = fibs[(int) (number % 10 % 3)] + ":1,2,3";
      if (!expected.equals(Context.toString(result))) {
        ServiceCommand.current().setError("expected " + expected + ", got " + Context.toString(result), 1, "");
        return false;
      }
    } finally {
      Context.exit();
    }
    return true;
  }

  public boolean Exit() {
    shared = null;
    return true;
  }
}
