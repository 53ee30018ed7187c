package examples;

import static org.junit.Assert.assertEquals;

import com.ardenwick.tolbry.HostBinding;
import com.ardenwick.tolbry.testing.TestHost;
import com.ardenwick.tolbry.testing.TestHost.SentLine;
import com.ardenwick.tolbry.testing.TestHost.ServiceError;
import java.util.List;
import org.junit.Test;

/**
 * Unit tests of Hello, code that the host runs directly: TestHost.runMain creates
 * the class and calls its int main() as the host would, with the test host as the
 * ServiceInterface. Run by `make test` (ExampleHello).
 */
public class HelloTest {
  @Test
  public void reportsTheGreetingThroughTheHost() {
    TestHost host = new TestHost()
        .withService("greetings")
        .withParameter("name", "Ada")
        .withResponder(line -> "");  // runs every line, with no output
    assertEquals(0, host.runMain(Hello.class));
    assertEquals(List.of(new SentLine("TB_CMD=|COMMAND:ECHO| TEXT=|Hello, Ada, from greetings|",
        true, "")), host.sentLines());
    assertEquals(List.of(), host.errors());
  }

  @Test
  public void greetsTheWorldWithoutAName() {
    TestHost host = new TestHost().withResponder(line -> "");
    assertEquals(0, host.runMain(Hello.class));
    assertEquals("TB_CMD=|COMMAND:ECHO| TEXT=|Hello, world, from |",
        host.sentLines().get(0).line());
  }

  @Test
  public void failsWhenTheHostRefusesTheReport() {
    TestHost host = new TestHost();  // refuses every line
    assertEquals(2, host.runMain(Hello.class));
    assertEquals(List.of(new ServiceError("The host refused the report", 0, "", "")),
        host.errors());
  }

  @Test
  public void failsOutsideAnyHostCall() {
    // A binding without hosts: ServiceInterface.current() is inactive, as on a
    // thread that no host call runs on.
    HostBinding outside = HostBinding.bind(null, null);
    try (outside) {
      assertEquals(1, Hello.main());
    }
  }
}
