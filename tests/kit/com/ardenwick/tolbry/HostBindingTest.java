package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Function;
import org.junit.After;
import org.junit.Test;

/**
 * ServiceCommand and ServiceInterface served by hosts bound with HostBinding: which
 * host operation each method reaches and with what, and which threads a binding
 * serves.
 */
public class HostBindingTest {
  /** Answers every operation with a text of its own and records the calls. */
  static final class Recorder implements CommandHost, InterfaceHost {
    final List<String> calls = Collections.synchronizedList(new ArrayList<>());
    private static final List<String> NAMES = List.of("a", "", "c");

    private String call(String operation, Object... arguments) {
      StringBuilder text = new StringBuilder(operation).append('(');
      for (int i = 0; i < arguments.length; i++) {
        text.append(i > 0 ? "," : "").append(arguments[i]);
      }
      calls.add(text.append(')').toString());
      return operation;
    }

    @Override public void setError(String text, int code, String detail) {
      call("setError", text, code, detail);
    }
    @Override public void setError(String text) {
      call("setError", text);
    }
    @Override public void setError(String text, String detail, int code, String extra) {
      call("setError", text, detail, code, extra);
    }
    @Override public boolean command(String line) {
      call("command", line);
      return line.startsWith("OK");
    }
    @Override public String getResult() { return call("getResult"); }
    @Override public String getSessionId() { return call("getSessionId"); }
    @Override public String getService() { return call("getService"); }
    @Override public String getServiceClass() { return call("getServiceClass"); }
    @Override public String getCommand() { return call("getCommand"); }
    @Override public String getInContainer() { return call("getInContainer"); }
    @Override public String getOutContainer() { return call("getOutContainer"); }
    @Override public String getLanguage() { return call("getLanguage"); }
    @Override public String getMachineName() { return call("getMachineName"); }
    @Override public String getMachineUser() { return call("getMachineUser"); }
    @Override public String getError(String name) { return call("getError", name); }
    @Override public int getParameterCount() {
      call("getParameterCount");
      return NAMES.size();
    }
    @Override public String getParameterName(int index) {
      call("getParameterName", index);
      return index >= 0 && index < NAMES.size() ? NAMES.get(index) : "";
    }
    @Override public Source getSource() {
      call("getSource");
      return Source.PROCEDURE;
    }
    @Override public boolean isCommand(String cls, String cmd, Source source) {
      call("isCommand", cls, cmd, source);
      return true;
    }
    @Override public boolean parameterExists(String name) {
      call("parameterExists", name);
      return name.equals("present");
    }
    @Override public String getParameter(String name) {
      call("getParameter", name);
      return "value of " + name;
    }
    @Override public void addHttpHeader(String name, String value) {
      call("addHttpHeader", name, value);
    }
  }

  /** A call of the API, what it returns and the host calls it makes. */
  record Case<T>(String what, Function<T, Object> call, Object result, List<String> hostCalls) {}

  private static <T> Case<T> of(
      String what, Function<T, Object> call, Object result, String... hostCalls) {
    return new Case<>(what, call, result, List.of(hostCalls));
  }

  private static final String P = "value of ";  // getParameter's answer before the name

  private final List<HostBinding> open = new ArrayList<>();

  private HostBinding bind(CommandHost command, InterfaceHost serviceInterface) {
    HostBinding binding = HostBinding.bind(command, serviceInterface);
    open.add(0, binding);
    return binding;
  }

  @After
  public void closeBindings() {
    open.forEach(HostBinding::close);
  }

  private static <T> void check(Case<T> c, T api, Recorder host) {
    host.calls.clear();
    assertEquals(c.what(), c.result(), c.call().apply(api));
    assertEquals(c.what(), c.hostCalls(), host.calls);
  }

  @Test
  public void serviceCommandReachesItsHost() {
    Recorder host = new Recorder();
    bind(host, null);
    ServiceCommand cmd = ServiceCommand.current();
    List<Case<ServiceCommand>> cases = List.of(
        of("parameter", c -> c.getParameter("p"), P + "p", "getParameter(p)"),
        of("null name", c -> c.getParameter(null), P, "getParameter()"),
        of("absent with default", c -> c.getParameter("p", "d"), "d", "parameterExists(p)"),
        of("present with default", c -> c.getParameter("present", "d"), P + "present",
           "parameterExists(present)", "getParameter(present)"),
        of("exists", c -> c.parameterExists(null), false, "parameterExists()"),
        of("count", ServiceCommand::getParameterCount, 3, "getParameterCount()"),
        of("name", c -> c.getParameterName(7), "", "getParameterName(7)"),
        of("all parameters, empty names left out", ServiceCommand::getParameters,
           Map.of("a", P + "a", "c", P + "c"),
           "getParameterCount()", "getParameterName(0)", "getParameter(a)",
           "getParameterName(1)", "getParameterName(2)", "getParameter(c)"),
        of("session", ServiceCommand::getSessionId, "getSessionId", "getSessionId()"),
        of("class", ServiceCommand::getServiceClass, "getServiceClass", "getServiceClass()"),
        of("command", ServiceCommand::getCommand, "getCommand", "getCommand()"),
        of("in", ServiceCommand::getInContainer, "getInContainer", "getInContainer()"),
        of("out", ServiceCommand::getOutContainer, "getOutContainer", "getOutContainer()"),
        of("language", ServiceCommand::getLanguage, "getLanguage", "getLanguage()"),
        of("machine", ServiceCommand::getMachineName, "getMachineName", "getMachineName()"),
        of("user", ServiceCommand::getMachineUser, "getMachineUser", "getMachineUser()"),
        of("error", c -> c.getError(null), "getError", "getError()"),
        of("source", ServiceCommand::getSource, Source.PROCEDURE, "getSource()"),
        of("is command, texts unchanged, no source", c -> c.isCommand(null, " X ", null), true,
           "isCommand(, X ,UNKNOWN)"),
        of("is command", c -> c.isCommand("A", "B", Source.SERVICE), true,
           "isCommand(A,B,SERVICE)"),
        of("command line", c -> c.command(null), false, "command()"),
        of("result", ServiceCommand::getResult, "getResult", "getResult()"),
        of("run", c -> c.run("OK go"), "getResult", "command(OK go)", "getResult()"),
        of("set error", c -> {
          c.setError(null, 7, "d");
          return null;
        }, null, "setError(,7,d)"),
        of("header", c -> {
          c.addHttpHeader("X-A", null);
          return null;
        }, null, "addHttpHeader(X-A,)"));
    for (Case<ServiceCommand> c : cases) {
      check(c, cmd, host);
    }
    assertTrue(cmd.isActive());
    assertEquals(0, cmd.getHandle());
  }

  @Test
  @SuppressWarnings("deprecation")  // setError in the host's order of arguments, kept for old code
  public void serviceInterfaceReachesItsHost() {
    Recorder host = new Recorder();
    bind(null, host);
    ServiceInterface sint = ServiceInterface.current();
    List<Case<ServiceInterface>> cases = List.of(
        of("parameter", s -> s.getParameter(null), P, "getParameter()"),
        of("absent with default", s -> s.getParameter("p", "d"), "d", "parameterExists(p)"),
        of("present with default", s -> s.getParameter("present", "d"), P + "present",
           "parameterExists(present)", "getParameter(present)"),
        of("exists", s -> s.parameterExists("present"), true, "parameterExists(present)"),
        of("count", ServiceInterface::getParameterCount, 3, "getParameterCount()"),
        of("name", s -> s.getParameterName(-1), "", "getParameterName(-1)"),
        of("all parameters", ServiceInterface::getParameters,
           Map.of("a", P + "a", "c", P + "c"),
           "getParameterCount()", "getParameterName(0)", "getParameter(a)",
           "getParameterName(1)", "getParameterName(2)", "getParameter(c)"),
        of("session", ServiceInterface::getSessionId, "getSessionId", "getSessionId()"),
        of("service", ServiceInterface::getService, "getService", "getService()"),
        of("class", ServiceInterface::getServiceClass, "getServiceClass", "getServiceClass()"),
        of("command", ServiceInterface::getCommand, "getCommand", "getCommand()"),
        of("in", ServiceInterface::getInContainer, "getInContainer", "getInContainer()"),
        of("out", ServiceInterface::getOutContainer, "getOutContainer", "getOutContainer()"),
        of("language", ServiceInterface::getLanguage, "getLanguage", "getLanguage()"),
        of("error", s -> s.getError("e"), "getError", "getError(e)"),
        of("source", ServiceInterface::getSource, Source.PROCEDURE, "getSource()"),
        of("command line", s -> s.command("OK"), true, "command(OK)"),
        of("result", ServiceInterface::getResult, "getResult", "getResult()"),
        of("run", s -> s.run("OK go"), "getResult", "command(OK go)", "getResult()"),
        of("short error", s -> {
          s.setError(null);
          return null;
        }, null, "setError()"),
        of("error with details in the host's order", s -> {
          s.setError("t", null, 5, "x");
          return null;
        }, null, "setError(t,,5,x)"),
        of("error with details, code second as for ServiceCommand", s -> {
          s.setError("t", 5, "d", null);
          return null;
        }, null, "setError(t,d,5,)"));
    for (Case<ServiceInterface> c : cases) {
      check(c, sint, host);
    }
    assertTrue(sint.isActive());
    assertEquals(0, sint.getHandle());
  }

  @Test
  public void runThrowsWhenTheHostRefusesTheLine() {
    Recorder host = new Recorder();
    bind(host, host);
    HostCommandException refused =
        assertThrows(HostCommandException.class, () -> ServiceCommand.current().run("NO"));
    assertEquals("NO", refused.getCommandLine());
    assertThrows(HostCommandException.class, () -> ServiceInterface.current().run("NO"));
    assertEquals(List.of("command(NO)", "command(NO)"), host.calls);
  }

  // What an inactive object answers, without calling anything.
  private static void assertInactive(ServiceCommand cmd) {
    assertFalse(cmd.isActive());
    assertEquals("", cmd.getParameter("a"));
    assertEquals("d", cmd.getParameter("a", "d"));
    assertEquals(Map.of(), cmd.getParameters());
    assertEquals(Source.UNKNOWN, cmd.getSource());
    assertFalse(cmd.command("OK"));
    assertFalse(cmd.isCommand("A", "B", Source.CLIENT));
    cmd.setError("e", 1, "");
    cmd.addHttpHeader("X", "y");
    HostCommandException e = assertThrows(HostCommandException.class, () -> cmd.run("OK"));
    assertTrue(e.getMessage(), e.getMessage().startsWith("No host call"));
  }

  private static void assertInactive(ServiceInterface sint) {
    assertFalse(sint.isActive());
    assertEquals("", sint.getService());
    assertEquals(0, sint.getParameterCount());
    assertEquals(Source.UNKNOWN, sint.getSource());
    assertFalse(sint.command("OK"));
    sint.setError("e");
    assertThrows(HostCommandException.class, () -> sint.run("OK"));
  }

  @Test
  public void aBindingWithoutAHostGivesInactiveObjects() {
    Recorder host = new Recorder();
    bind(null, host);
    assertInactive(ServiceCommand.current());
    bind(host, null);
    assertInactive(ServiceInterface.current());
    assertEquals(List.of(), host.calls);
  }

  @Test
  public void otherThreadsAreInactiveWhileABindingIsOpen() throws Exception {
    Recorder host = new Recorder();
    HostBinding binding = bind(host, host);
    AtomicReference<Throwable> failure = new AtomicReference<>();
    Runnable check = () -> {
      try {
        assertInactive(ServiceCommand.current());
        assertInactive(ServiceInterface.current());
      } catch (Throwable t) {
        failure.set(t);
      }
    };
    Thread thread = new Thread(check);
    thread.start();
    thread.join();
    if (failure.get() != null) {
      throw new AssertionError("on another thread", failure.get());
    }
    assertEquals(List.of(), host.calls);

    // Once every binding is closed, the API takes the natives' path again.
    binding.close();
    open.clear();
    AtomicReference<Throwable> thrown = new AtomicReference<>();
    Thread later = new Thread(() -> {
      try {
        ServiceCommand.current();
      } catch (Throwable t) {
        thrown.set(t);
      }
    });
    later.start();
    later.join();
    assertTrue(String.valueOf(thrown.get()), thrown.get() instanceof UnsatisfiedLinkError);
  }

  @Test
  public void bindingsNestOnAThread() {
    Recorder outer = new Recorder();
    Recorder inner = new Recorder();
    HostBinding first = bind(outer, outer);
    ServiceCommand outerCommand = ServiceCommand.current();
    HostBinding second = HostBinding.bind(inner, null);
    ServiceCommand.current().getSessionId();
    assertInactive(ServiceInterface.current());  // the inner binding has none
    second.close();
    assertSame(outerCommand, ServiceCommand.current());
    ServiceCommand.current().getSessionId();
    assertEquals(List.of("getSessionId()"), inner.calls);
    assertEquals(List.of("getSessionId()"), outer.calls);
    first.close();
    open.clear();
    assertThrows(UnsatisfiedLinkError.class, ServiceCommand::current);
  }

  @Test
  public void bindingsCloseInnermostFirstOnTheirThread() throws Exception {
    HostBinding outer = bind(new Recorder(), null);
    HostBinding inner = bind(new Recorder(), null);
    assertThrows(IllegalStateException.class, outer::close);

    AtomicReference<Throwable> thrown = new AtomicReference<>();
    Thread thread = new Thread(() -> {
      try {
        inner.close();
      } catch (Throwable t) {
        thrown.set(t);
      }
    });
    thread.start();
    thread.join();
    assertTrue(String.valueOf(thrown.get()), thrown.get() instanceof IllegalStateException);

    inner.close();
    inner.close();  // again: nothing
    outer.close();
    open.clear();
    assertEquals(0, HostBinding.openCount);
  }
}
