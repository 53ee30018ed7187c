package com.ardenwick.tolbry.testing;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.HostBinding;
import com.ardenwick.tolbry.HostCommandException;
import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceInterface;
import com.ardenwick.tolbry.Source;
import com.ardenwick.tolbry.tbrend;
import com.ardenwick.tolbry.testing.TestHost.Header;
import com.ardenwick.tolbry.testing.TestHost.SentLine;
import com.ardenwick.tolbry.testing.TestHost.ServiceError;
import java.io.IOException;
import java.lang.reflect.UndeclaredThrowableException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.function.Function;
import org.junit.Test;

public class TestHostTest {
  private static final Function<String, String> ECHO =
      line -> line.startsWith("ECHO ") ? line.substring(5) : null;

  /** What a getter of the API answers, by name. */
  private record Answer(String what, Object expected, Object actual) {}

  @Test
  public void answersWhatItWasGiven() {
    TestHost host = new TestHost()
        .withSessionId("s-1")
        .withCommand("ORDERS", "LIST")
        .withService("shop")
        .withContainers("in-box", "out-box")
        .withLanguage("fr")
        .withMachine("m-7", "ada")
        .withSource(Source.BROWSER)
        .withError("LAST", "disk full");
    List<Answer> answers = host.call(() -> {
      ServiceCommand cmd = ServiceCommand.current();
      ServiceInterface sint = ServiceInterface.current();
      return List.of(
          new Answer("session", "s-1", cmd.getSessionId()),
          new Answer("class", "ORDERS", cmd.getServiceClass()),
          new Answer("command", "LIST", cmd.getCommand()),
          new Answer("in", "in-box", cmd.getInContainer()),
          new Answer("out", "out-box", cmd.getOutContainer()),
          new Answer("language", "fr", cmd.getLanguage()),
          new Answer("machine", "m-7", cmd.getMachineName()),
          new Answer("user", "ada", cmd.getMachineUser()),
          new Answer("source", Source.BROWSER, cmd.getSource()),
          new Answer("named error", "disk full", cmd.getError("LAST")),
          new Answer("other error", "", cmd.getError("last")),
          new Answer("is command", true, cmd.isCommand(" ORDERS ", "LIST", Source.BROWSER)),
          new Answer("other command", false, cmd.isCommand("ORDERS", "LIST", Source.CLIENT)),
          new Answer("other class", false, cmd.isCommand("orders", "LIST", Source.BROWSER)),
          new Answer("service", "shop", sint.getService()),
          new Answer("interface session", "s-1", sint.getSessionId()),
          new Answer("interface class", "ORDERS", sint.getServiceClass()),
          new Answer("interface command", "LIST", sint.getCommand()),
          new Answer("interface in", "in-box", sint.getInContainer()),
          new Answer("interface out", "out-box", sint.getOutContainer()),
          new Answer("interface language", "fr", sint.getLanguage()),
          new Answer("interface source", Source.BROWSER, sint.getSource()),
          new Answer("interface error", "disk full", sint.getError("LAST")),
          new Answer("active", true, cmd.isActive() && sint.isActive()));
    });
    for (Answer answer : answers) {
      assertEquals(answer.what(), answer.expected(), answer.actual());
    }
  }

  @Test
  public void startsEmptyAndTakesNullAsEmpty() {
    TestHost host = new TestHost().withSessionId(null).withParameter("p", null);
    host.call(() -> {
      ServiceCommand cmd = ServiceCommand.current();
      assertEquals("", cmd.getSessionId());
      assertEquals("", cmd.getServiceClass());
      assertEquals(Source.UNKNOWN, cmd.getSource());
      assertTrue(cmd.parameterExists("p"));
      assertEquals("", cmd.getParameter("p", "default"));
      return null;
    });
  }

  @Test
  public void parametersKeepTheOrderTheyWereFirstSetIn() {
    Map<String, String> more = new LinkedHashMap<>();
    more.put("z", "26");
    more.put("a", "first again");
    TestHost host = new TestHost()
        .withParameter("a", "1")
        .withParameter("B", "2")
        .withParameters(more);
    host.call(() -> {
      ServiceCommand cmd = ServiceCommand.current();
      assertEquals(List.of("a", "B", "z"), new ArrayList<>(cmd.getParameters().keySet()));
      assertEquals("first again", cmd.getParameter("a"));
      assertEquals(3, cmd.getParameterCount());
      assertEquals("z", cmd.getParameterName(2));
      assertEquals("", cmd.getParameterName(3));
      assertEquals("", cmd.getParameterName(-1));
      assertFalse("names are matched exactly", cmd.parameterExists("b"));
      assertEquals("", cmd.getParameter("b"));
      assertEquals("2", ServiceInterface.current().getParameter("B"));
      return null;
    });
  }

  @Test
  public void linesAreRunByAnswersThenRespondersElseRefused() {
    List<String> asked = new ArrayList<>();
    TestHost host = new TestHost()
        .withAnswer("ECHO exact", "answered")
        .withResponder(line -> {
          asked.add("first " + line);
          return null;
        })
        .withResponder(ECHO);
    host.call(() -> {
      ServiceCommand cmd = ServiceCommand.current();
      assertEquals("answered", cmd.run("ECHO exact"));
      assertTrue(cmd.command("ECHO by responder"));
      assertFalse(cmd.command("DELETE everything"));
      // A refused line keeps the output of the last line that ran.
      assertEquals("by responder", cmd.getResult());
      assertThrows(HostCommandException.class, () -> cmd.run("DELETE again"));
      return null;
    });
    assertEquals(List.of(
        new SentLine("ECHO exact", true, "answered"),
        new SentLine("ECHO by responder", true, "by responder"),
        new SentLine("DELETE everything", false, ""),
        new SentLine("DELETE again", false, "")), host.sentLines());
    assertEquals(
        List.of("first ECHO by responder", "first DELETE everything", "first DELETE again"),
        asked);
  }

  @Test
  public void everyInstallStartsWithoutOutput() {
    TestHost host = new TestHost().withResponder(ECHO);
    host.call(() -> ServiceCommand.current().run("ECHO one"));
    assertEquals("", host.call(() -> ServiceCommand.current().getResult()));
  }

  /** A service that does a little of everything the host records. */
  public static class Busy {
    public boolean Command() {
      ServiceCommand cmd = ServiceCommand.current();
      cmd.setError("first", 1, "d1");
      cmd.addHttpHeader("X-One", "1");
      cmd.command("ECHO hi");
      cmd.addHttpHeader("X-Two", null);
      cmd.setError(null, 2, null);
      return !cmd.parameterExists("fail");
    }
  }

  @Test
  public void recordsWhatTheServiceDidInOrder() {
    TestHost host = new TestHost().withResponder(ECHO);
    assertNull(host.lastError());
    assertTrue(host.runCommand(new Busy()));
    assertFalse(host.withParameter("fail", "").runCommand(new Busy()));
    ServiceError first = new ServiceError("first", 1, "d1", "");
    ServiceError second = new ServiceError("", 2, "", "");
    assertEquals(List.of(first, second, first, second), host.errors());
    assertEquals(second, host.lastError());
    Header one = new Header("X-One", "1");
    Header two = new Header("X-Two", "");
    assertEquals(List.of(one, two, one, two), host.headers());
    assertEquals(2, host.sentLines().size());
  }

  @Test
  public void recordsTheErrorsOfCodeRunDirectly() {
    TestHost host = new TestHost();
    host.call(() -> {
      ServiceInterface.current().setError("short");
      ServiceInterface.current().setError("long", 9, "detail", "extra");
      return null;
    });
    assertEquals(List.of(
        new ServiceError("short", 0, "", ""),
        new ServiceError("long", 9, "detail", "extra")), host.errors());
  }

  /** Records what it is told about the command of each call. */
  public static class Identity {
    final List<String> seen = new ArrayList<>();

    private boolean note() {
      ServiceCommand cmd = ServiceCommand.current();
      seen.add(cmd.getServiceClass() + "/" + cmd.getCommand() + "/" + cmd.getSource() + "/"
          + cmd.isCommand("SYSTEM", "TB_INIT_SERVICE", Source.SERVER) + "/"
          + cmd.isCommand("SYSTEM", "TB_EXIT_SERVICE", Source.SERVER) + "/"
          + cmd.getParameter("p"));
      return true;
    }

    public boolean Init() {
      return note();
    }

    public boolean Command() {
      return note();
    }

    public boolean Exit() {
      return note();
    }
  }

  @Test
  public void initAndExitRunAsTheHostsSystemCommands() {
    TestHost host = new TestHost()
        .withCommand("ORDERS", "LIST")
        .withSource(Source.CLIENT)
        .withParameter("p", "v");
    Identity service = new Identity();
    assertTrue(host.runInit(service));
    assertTrue(host.runCommand(service));
    assertTrue(host.runExit(service));
    assertEquals(List.of(
        "SYSTEM/TB_INIT_SERVICE/SERVER/true/false/v",
        "ORDERS/LIST/CLIENT/false/false/v",
        "SYSTEM/TB_EXIT_SERVICE/SERVER/false/true/v"), service.seen);
  }

  // Services whose methods the host finds, each answering differently.
  public static class Instance {
    public boolean Command() {
      return ServiceCommand.current().parameterExists("ok");
    }
  }

  public static class Static {
    public static boolean Command() {
      return !ServiceCommand.current().parameterExists("ok");
    }
  }

  public static class Inherited extends Instance {}

  public static class Private {
    @SuppressWarnings("unused")
    private boolean Command() {
      return true;
    }
  }

  public interface WithDefault {
    default boolean Command() {
      return ServiceCommand.current().getParameter("ok").equals("yes");
    }
  }

  public static class FromInterface implements WithDefault {}

  @Test
  public void findsTheMethodsTheHostFinds() {
    record Found(Object service, boolean withOk, boolean withoutOk) {}
    List<Found> cases = List.of(
        new Found(new Instance(), true, false),
        new Found(new Static(), false, true),
        new Found(new Inherited(), true, false),
        new Found(new Private(), true, true),
        new Found(new FromInterface(), true, false));
    for (Found c : cases) {
      String what = c.service().getClass().getSimpleName();
      TestHost withOk = new TestHost().withParameter("ok", "yes");
      assertEquals(what, c.withOk(), withOk.runCommand(c.service()));
      assertEquals(what, c.withoutOk(), new TestHost().runCommand(c.service()));
    }
  }

  // Services the host would fail: wrong names or signatures.
  public static class ReturnsInt {
    public int Command() {
      return 1;
    }
  }

  public static class LowerCase {
    public boolean init() {
      return true;
    }

    public boolean command() {
      return true;
    }
  }

  public static class TakesArgument {
    public boolean Exit(String why) {
      return why != null;
    }
  }

  @Test
  public void methodsTheHostWouldNotFindFailTheTest() {
    TestHost host = new TestHost();
    List<Runnable> runs = List.of(
        () -> host.runCommand(new ReturnsInt()),
        () -> host.runInit(new LowerCase()),
        () -> host.runCommand(new LowerCase()),
        () -> host.runExit(new TakesArgument()),
        () -> host.runRender(new Instance(), new tbrend(null, null, null, null, null)),
        () -> host.runRender(new StaticRenderer(), new tbrend(null, null, null, null, null)),
        () -> host.runMain(LowerCase.class),
        () -> host.runMethod(Direct.class, "Other"));
    for (Runnable run : runs) {
      assertThrows(IllegalArgumentException.class, run::run);
    }
  }

  public static class Throws {
    static RuntimeException unchecked = new IllegalStateException("broken");

    public boolean Command() throws IOException {
      if (ServiceCommand.current().parameterExists("checked")) {
        throw new IOException("disk");
      }
      throw unchecked;
    }
  }

  @Test
  public void whatTheServiceThrowsComesOutAndTheHostIsUninstalled() {
    RuntimeException thrown =
        assertThrows(RuntimeException.class, () -> new TestHost().runCommand(new Throws()));
    assertSame(Throws.unchecked, thrown);
    UndeclaredThrowableException wrapped = assertThrows(UndeclaredThrowableException.class,
        () -> new TestHost().withParameter("checked", "").runCommand(new Throws()));
    assertTrue(wrapped.getCause() instanceof IOException);
    // No binding is left: the API is back on the natives, which are not bound here.
    assertThrows(UnsatisfiedLinkError.class, ServiceCommand::current);
  }

  // Classes for direct runs.
  public static class Direct {
    final String service = ServiceInterface.current().getService();  // the host is current

    public int main() {
      return service.equals("direct") ? 0 : 4;
    }

    public static int Other2() {
      return 7;
    }
  }

  public static class OnlyUpperMain {
    public static int Main() {
      ServiceInterface.current().setError("upper");
      return 0;
    }
  }

  public static class OnlyLowerMain {
    public static int main() {
      ServiceInterface.current().setError("lower");
      return 3;
    }
  }

  public abstract static class Abstract {
    public static int main() {
      return 0;
    }
  }

  public static class NoDefaultConstructor {
    public NoDefaultConstructor(String unused) {}

    public static int main() {
      return 0;
    }
  }

  @Test
  public void runsCodeDirectlyAsTheHostDoes() {
    assertEquals(0, new TestHost().withService("direct").runMain(Direct.class));
    assertEquals(4, new TestHost().withService("other").runMain(Direct.class));
    assertEquals(7, new TestHost().runMethod(Direct.class, "Other2"));

    TestHost upper = new TestHost();
    assertEquals(0, upper.runMain(OnlyUpperMain.class));
    assertEquals(0, upper.runMethod(OnlyUpperMain.class, "main"));
    TestHost lower = new TestHost();
    assertEquals(3, lower.runMethod(OnlyLowerMain.class, "Main"));
    ServiceError fromUpper = new ServiceError("upper", 0, "", "");
    assertEquals(List.of(fromUpper, fromUpper), upper.errors());
    assertEquals(List.of(new ServiceError("lower", 0, "", "")), lower.errors());

    assertThrows(IllegalArgumentException.class, () -> new TestHost().runMain(Abstract.class));
    assertThrows(IllegalArgumentException.class,
        () -> new TestHost().runMain(NoDefaultConstructor.class));
  }

  public static class Upper {
    public boolean Render(tbrend r) {
      if (ServiceCommand.current().isActive() || ServiceInterface.current().isActive()) {
        return r.refuse("a render has no host command");
      }
      if (r.getInput().length == 0) {
        return r.refuse("nothing to render");
      }
      r.setContentType("text/plain; charset=" + r.getFirstText());
      r.setOutput(r.getInputText().toUpperCase());
      return true;
    }
  }

  public static class StaticRenderer {
    public static boolean Render(tbrend r) {
      return true;
    }
  }

  @Test
  public void rendersOutsideAnyHostCommand() {
    TestHost host = new TestHost().withParameter("p", "v");
    tbrend request = new tbrend("caf\u00e9".getBytes(StandardCharsets.UTF_8), "utf-8", "", "", "");
    assertTrue(host.runRender(new Upper(), request));
    assertEquals("CAF\u00c9", request.getOutputText());
    assertEquals("text/plain; charset=utf-8", request.getContentType());
    assertNull(request.getReason());

    tbrend empty = new tbrend(new byte[0], "", "", "", "");
    assertFalse(host.runRender(new Upper(), empty));
    assertEquals("nothing to render", empty.getReason());
    assertNull(empty.getOutputText());
  }

  @Test
  public void oneHostServesSeveralThreadsEachWithItsOwnOutput() throws Exception {
    TestHost host = new TestHost().withResponder(ECHO);
    CyclicBarrier bothSent = new CyclicBarrier(2);
    List<Throwable> failures = new ArrayList<>();
    List<Thread> threads = new ArrayList<>();
    for (String name : List.of("left", "right")) {
      threads.add(new Thread(() -> {
        try {
          host.call(() -> {
            ServiceCommand cmd = ServiceCommand.current();
            assertTrue(cmd.command("ECHO " + name));
            await(bothSent);
            assertEquals(name, cmd.getResult());
            cmd.addHttpHeader("X-Thread", name);
            return null;
          });
        } catch (Throwable t) {
          synchronized (failures) {
            failures.add(t);
          }
        }
      }));
    }
    threads.forEach(Thread::start);
    for (Thread thread : threads) {
      thread.join();
    }
    assertEquals(List.of(), failures);
    assertEquals(2, host.sentLines().size());
    assertEquals(2, host.headers().size());
  }

  private static void await(CyclicBarrier barrier) {
    try {
      barrier.await();
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  @Test
  public void installServesCodeTheTestCallsItself() {
    TestHost host = new TestHost().withParameter("name", "Ada");
    HostBinding binding = host.install();
    try (binding) {
      assertEquals("Ada", ServiceCommand.current().getParameter("name"));
    }
    assertThrows(UnsatisfiedLinkError.class, ServiceCommand::current);
  }
}
