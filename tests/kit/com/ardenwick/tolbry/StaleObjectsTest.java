package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import org.junit.Test;

/**
 * ServiceCommand and ServiceInterface objects of a binding used outside it: after
 * it closed, on another thread, and while a later binding hides it. Each of their
 * methods that reaches a host throws IllegalStateException then, as objects that
 * the host library serves do outside their host call.
 */
public class StaleObjectsTest {
  private static final CommandHost COMMANDS = new CommandHost() {
    @Override public String getParameter(String name) {
      return "value";
    }
  };
  private static final InterfaceHost INTERFACES = new InterfaceHost() {
    @Override public String getParameter(String name) {
      return "value";
    }
  };

  // Every method that reaches the host, of each class.
  private static final List<Consumer<ServiceCommand>> COMMAND_USES = List.of(
      c -> c.getParameter("p"), c -> c.getParameter("p", "d"), c -> c.getInt("p", 1),
      c -> c.getLong("p", 1), c -> c.getBoolean("p", true), c -> c.parameterExists("p"),
      ServiceCommand::getParameterCount, c -> c.getParameterName(0), ServiceCommand::getParameters,
      ServiceCommand::getServiceName, ServiceCommand::getLocation, ServiceCommand::getSessionId,
      ServiceCommand::getServiceClass, ServiceCommand::getCommand, ServiceCommand::getInContainer,
      ServiceCommand::getOutContainer, ServiceCommand::getLanguage, ServiceCommand::getMachineName,
      ServiceCommand::getMachineUser, c -> c.getError("e"), ServiceCommand::getSource,
      c -> c.isCommand("A", "B", Source.CLIENT), c -> c.command("L"), ServiceCommand::getResult,
      c -> c.run("L"), c -> c.setError("t", 1, "d"), c -> c.addHttpHeader("h", "v"));
  private static final List<Consumer<ServiceInterface>> INTERFACE_USES = List.of(
      s -> s.getParameter("p"), s -> s.getInt("p", 1), ServiceInterface::getParameterCount,
      ServiceInterface::getService, ServiceInterface::getLocation, s -> s.command("L"),
      s -> s.setError("t"), s -> s.setError("t", 1, "d", "x"), ServiceInterface::getSource);

  private static void assertAllThrow(ServiceCommand cmd, ServiceInterface sint, String why) {
    for (int i = 0; i < COMMAND_USES.size(); i++) {
      Consumer<ServiceCommand> use = COMMAND_USES.get(i);
      IllegalStateException e =
          assertThrows("ServiceCommand use " + i, IllegalStateException.class, () -> use.accept(cmd));
      assertTrue(e.getMessage(), e.getMessage().contains(why));
    }
    for (int i = 0; i < INTERFACE_USES.size(); i++) {
      Consumer<ServiceInterface> use = INTERFACE_USES.get(i);
      IllegalStateException e = assertThrows(
          "ServiceInterface use " + i, IllegalStateException.class, () -> use.accept(sint));
      assertTrue(e.getMessage(), e.getMessage().contains(why));
    }
  }

  @Test
  public void objectsOfAClosedBindingThrow() {
    ServiceCommand cmd;
    ServiceInterface sint;
    HostBinding binding = HostBinding.bind(COMMANDS, INTERFACES);
    try (binding) {
      cmd = ServiceCommand.current();
      sint = ServiceInterface.current();
      assertEquals("value", cmd.getParameter("p"));
      assertEquals("value", sint.getParameter("p"));
    }
    assertAllThrow(cmd, sint, "belongs to a host binding that is closed");
    // Still so while another binding is open on the thread.
    HostBinding later = HostBinding.bind(COMMANDS, INTERFACES);
    try (later) {
      assertAllThrow(cmd, sint, "belongs to a host binding that is closed");
    }
  }

  @Test
  public void objectsUsedOnAnotherThreadThrow() throws Exception {
    HostBinding binding = HostBinding.bind(COMMANDS, INTERFACES);
    try (binding) {
      ServiceCommand cmd = ServiceCommand.current();
      ServiceInterface sint = ServiceInterface.current();
      AtomicReference<Throwable> failure = new AtomicReference<>();
      Thread other = new Thread(() -> {
        try {
          assertAllThrow(cmd, sint, "belongs to a host call of the thread \""
              + binding.thread.getName() + "\" and is used on the thread \"stale-user\"");
        } catch (Throwable t) {
          failure.set(t);
        }
      }, "stale-user");
      other.start();
      other.join();
      if (failure.get() != null) {
        throw new AssertionError("on another thread", failure.get());
      }
      assertEquals("value", cmd.getParameter("p"));
    }
  }

  @Test
  public void objectsHiddenByALaterBindingThrowUntilItCloses() {
    HostBinding outer = HostBinding.bind(COMMANDS, INTERFACES);
    try (outer) {
      ServiceCommand cmd = ServiceCommand.current();
      ServiceInterface sint = ServiceInterface.current();
      HostBinding inner = HostBinding.bind(COMMANDS, INTERFACES);
      try (inner) {
        assertAllThrow(cmd, sint, "belongs to a host binding that a binding opened after it hides");
        assertEquals("value", ServiceCommand.current().getParameter("p"));
      }
      assertEquals("value", cmd.getParameter("p"));
      assertEquals("value", sint.getParameter("p"));
    }
  }

  @Test
  public void inactiveObjectsServeEveryThread() throws Exception {
    HostBinding binding = HostBinding.bind(null, null);
    try (binding) {
      ServiceCommand cmd = ServiceCommand.current();
      Thread other = new Thread(() -> cmd.getParameter("p"));
      AtomicReference<Throwable> failure = new AtomicReference<>();
      other.setUncaughtExceptionHandler((t, e) -> failure.set(e));
      other.start();
      other.join();
      assertEquals(null, failure.get());
      assertEquals("", cmd.getParameter("p"));
      assertEquals("", cmd.getLocation());
    }
  }
}
