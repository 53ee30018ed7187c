package com.example;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.testing.ServiceRule;
import com.ardenwick.tolbry.testing.TestHost;
import java.nio.file.Path;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

public class GreeterTest {
  private final TestHost host = new TestHost();

  // Loaded from target/classes through a class loader of its own, as the host does.
  @Rule
  public final ServiceRule greeter =
      new ServiceRule(host, "greeter", Path.of("target/classes"), "com.example.Greeter");

  @Test
  public void greetsByName() {
    host.withParameter("NAME", "Ada");
    assertTrue(greeter.service().command());
    assertEquals(List.of(new TestHost.Header("X-Greeting", "Hello, Ada from greeter")),
        host.headers());
  }

  @Test
  public void refusesAnEmptyName() {
    host.withParameter("NAME", "");
    assertFalse(host.runCommand(new Greeter()));
    assertEquals(new TestHost.ServiceError("NAME is empty", 1, "", ""), host.lastError());
  }
}
