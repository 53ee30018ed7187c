package examples;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.testing.TestHost;
import com.ardenwick.tolbry.testing.TestHost.Header;
import com.ardenwick.tolbry.testing.TestHost.SentLine;
import com.ardenwick.tolbry.testing.TestHost.ServiceError;
import java.util.List;
import org.junit.Test;

/**
 * Unit tests of the Greeter service in a plain Java VM: TestHost plays the host,
 * answering the parameters and host command lines the test gives it and recording
 * what the service sends back. Run by `make test` (ExampleGreeter).
 */
public class GreeterTest {
  // The host used here answers ECHO lines the way tbhost does: with their TEXT.
  private static TestHost echoingHost() {
    return new TestHost().withResponder(line -> {
      String prefix = "TB_CMD=|COMMAND:ECHO| TEXT=|";
      return line.startsWith(prefix) && line.endsWith("|")
          ? line.substring(prefix.length(), line.length() - 1)
          : null;
    });
  }

  @Test
  public void greetsInTheLanguageAsked() {
    record Greeting(String lang, String header) {}
    List<Greeting> cases = List.of(
        new Greeting(null, "Hello, Ada!"),
        new Greeting("fr", "Bonjour, Ada!"),
        new Greeting(" de ", "Hallo, Ada!"),
        new Greeting("es", "Hola, Ada!"));
    for (Greeting c : cases) {
      TestHost host = echoingHost().withParameter("name", "  Ada ");
      if (c.lang() != null) {
        host.withParameter("lang", c.lang());
      }
      assertTrue(c.lang(), host.runCommand(new Greeter()));
      assertEquals(c.lang(), List.of(new Header("X-Greeting", c.header())), host.headers());
      String line = "TB_CMD=|COMMAND:ECHO| TEXT=|" + c.header() + "|";
      assertEquals(c.lang(), List.of(new SentLine(line, true, c.header())), host.sentLines());
      assertEquals(c.lang(), List.of(), host.errors());
    }
  }

  @Test
  public void refusesBadInputWithAnErrorAndWithoutAskingTheHost() {
    record Refusal(String name, String lang, ServiceError error) {}
    List<Refusal> cases = List.of(
        new Refusal(null, null,
            new ServiceError("The parameter name is missing or empty", 1, "Greeter.Command", "")),
        new Refusal("   ", "fr",
            new ServiceError("The parameter name is missing or empty", 1, "Greeter.Command", "")),
        new Refusal("a|b", null, new ServiceError("The name must not contain |", 1, "a|b", "")),
        new Refusal("Ada", "it",
            new ServiceError("Unknown language it (en, fr, de or es)", 2, "it", "")));
    for (Refusal c : cases) {
      TestHost host = echoingHost();
      if (c.name() != null) {
        host.withParameter("name", c.name());
      }
      if (c.lang() != null) {
        host.withParameter("lang", c.lang());
      }
      assertFalse(c.toString(), host.runCommand(new Greeter()));
      assertEquals(c.toString(), List.of(c.error()), host.errors());
      assertEquals(c.toString(), List.of(), host.sentLines());
      assertEquals(c.toString(), List.of(), host.headers());
    }
  }

  @Test
  public void failsWhenTheHostDoesNotEcho() {
    TestHost host = new TestHost().withParameter("name", "Ada");  // refuses every line
    assertFalse(host.runCommand(new Greeter()));
    ServiceError error = host.lastError();
    assertEquals("The host did not echo the greeting", error.text());
    assertEquals(3, error.code());
    assertEquals(List.of(), host.headers());
  }

  @Test
  public void countsItsGreetingsUntilExit() {
    Greeter greeter = new Greeter();
    TestHost host = echoingHost()
        .withParameter("name", "Ada")
        .withResponder(line -> line.startsWith("ECHO ") ? line.substring(5) : null);
    assertTrue(host.runInit(greeter));
    assertTrue(host.runCommand(greeter));
    assertTrue(host.runCommand(greeter));
    assertFalse(host.withParameter("name", "").runCommand(greeter));  // not counted
    assertTrue(host.runExit(greeter));
    List<SentLine> sent = host.sentLines();
    assertEquals(new SentLine("ECHO Greeter stops after 2 greeting(s)", true,
        "Greeter stops after 2 greeting(s)"), sent.get(sent.size() - 1));
  }

  @Test
  public void staysWhenTheHostRefusesTheGoodbye() {
    // Exit's line is refused: Exit returns false, and the host keeps the service.
    assertFalse(new TestHost().runExit(new Greeter()));
  }
}
