package examples;

import com.ardenwick.tolbry.HostCommandException;
import com.ardenwick.tolbry.ServiceCommand;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A small service: it greets the person named by the parameter "name", in the
 * language of the parameter "lang" (en, fr, de or es; en when it is absent).
 *
 * <p>The host creates one instance with the constructor without arguments and
 * calls {@code Init} once, {@code Command} for every command it sends, and
 * {@code Exit} when it stops the service. Each returns true for success; false
 * fails the host's command. Commands may run on several host threads at once on
 * this one instance, so shared state (the counter here) must be thread-safe.
 *
 * <p>Try it with tbhost:
 *
 * <pre>
 * tbhost command build/examples/greeter/examples.Greeter -p name=Ada -p lang=fr
 * </pre>
 */
public class Greeter {
  private static final Map<String, String> GREETINGS =
      Map.of("en", "Hello", "fr", "Bonjour", "de", "Hallo", "es", "Hola");

  // Error codes this service reports with setError.
  private static final int ERROR_NO_NAME = 1;
  private static final int ERROR_BAD_LANGUAGE = 2;
  private static final int ERROR_HOST = 3;

  private final AtomicInteger greeted = new AtomicInteger();

  public Greeter() {}

  /** Runs once when the host starts the service. */
  public boolean Init() {
    // The host command object is valid during this call only: fetch it anew in
    // every call, never keep it in a field.
    ServiceCommand cmd = ServiceCommand.current();
    return cmd.isActive();
  }

  /** Runs for every command the host sends to the service. */
  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();

    // Refuse bad input with an error the host can show, and false.
    String name = cmd.getParameter("name").strip();
    if (name.isEmpty()) {
      cmd.setError("The parameter name is missing or empty", ERROR_NO_NAME, "Greeter.Command");
      return false;
    }
    if (name.indexOf('|') >= 0) {
      cmd.setError("The name must not contain |", ERROR_NO_NAME, name);
      return false;
    }
    String lang = cmd.getParameter("lang", "en").strip();
    String greeting = GREETINGS.get(lang);
    if (greeting == null) {
      cmd.setError("Unknown language " + lang + " (en, fr, de or es)", ERROR_BAD_LANGUAGE, lang);
      return false;
    }

    // A round trip through the host: ECHO answers its TEXT field. run() returns
    // the host's output, or throws when the host refuses the line.
    String text = greeting + ", " + name + "!";
    String echoed;
    try {
      echoed = cmd.run("TB_CMD=|COMMAND:ECHO| TEXT=|" + text + "|");
    } catch (HostCommandException e) {
      cmd.setError("The host did not echo the greeting", ERROR_HOST, e.getMessage());
      return false;
    }

    // The answer to the host's client: an HTTP header.
    cmd.addHttpHeader("X-Greeting", echoed);
    greeted.incrementAndGet();
    return true;
  }

  /** Runs when the host stops the service; returning false keeps it running. */
  public boolean Exit() {
    ServiceCommand cmd = ServiceCommand.current();
    // command() is the non-throwing form: true when the host ran the line.
    return cmd.command("ECHO Greeter stops after " + greeted.get() + " greeting(s)");
  }
}
