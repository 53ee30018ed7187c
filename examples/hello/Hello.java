package examples;

import com.ardenwick.tolbry.ServiceInterface;

/**
 * Code the host runs directly, without starting a service: it loads the class,
 * runs one method and unloads the class again. The method takes no arguments and
 * returns an int, 0 for success; when the host names no method it runs
 * {@code main}. Note that this is {@code int main()}, not the
 * {@code void main(String[])} of a Java program.
 *
 * <p>Try it with tbhost:
 *
 * <pre>
 * tbhost run build/examples/hello/examples.Hello -p name=Ada
 * </pre>
 */
public class Hello {
  public Hello() {}

  public static int main() {
    // Code run directly reaches the host through ServiceInterface (services use
    // ServiceCommand). It is inactive when the thread is in no host call.
    ServiceInterface host = ServiceInterface.current();
    if (!host.isActive()) {
      return 1;
    }
    String name = host.getParameter("name", "world");
    // Report through the host: the host prints the line and its answer.
    if (!host.command("TB_CMD=|COMMAND:ECHO| TEXT=|Hello, " + name + ", from "
        + host.getService() + "|")) {
      host.setError("The host refused the report");
      return 2;
    }
    return 0;
  }
}
