/**
 * Unit tests of services in a plain Java VM, without the host library: {@link
 * com.ardenwick.tolbry.testing.TestHost} plays the host for a service's {@code
 * Init}, {@code Command} and {@code Exit}, for code run directly ({@code int
 * main()}) and for renders, and records what the service did. It works with any
 * test framework; nothing of it loads native code.
 *
 * <p>A test of the service of the {@linkplain com.ardenwick.tolbry package
 * overview}, written with JUnit 4:
 *
 * <pre>{@code
 * package com.example;
 *
 * import static org.junit.Assert.assertEquals;
 * import static org.junit.Assert.assertFalse;
 * import static org.junit.Assert.assertTrue;
 *
 * import com.ardenwick.tolbry.Source;
 * import com.ardenwick.tolbry.tbrend;
 * import com.ardenwick.tolbry.testing.TestHost;
 * import java.util.List;
 * import org.junit.Test;
 *
 * public class GreeterTest {
 *   @Test
 *   public void greetsByName() {
 *     TestHost host = new TestHost().withParameter("NAME", "Ada").withSource(Source.BROWSER);
 *     assertTrue(host.runCommand(new Greeter()));
 *     assertEquals(List.of(new TestHost.Header("X-Greeting", "Hello, Ada")), host.headers());
 *     assertEquals(List.of(), host.errors());
 *   }
 *
 *   @Test
 *   public void refusesAnEmptyName() {
 *     TestHost host = new TestHost().withParameter("NAME", "");
 *     assertFalse(host.runCommand(new Greeter()));
 *     assertEquals(new TestHost.ServiceError("NAME is empty", 1, "", ""), host.lastError());
 *   }
 *
 *   @Test
 *   public void rendersText() {
 *     tbrend request = new tbrend("Grace".getBytes(), "", "", "", "");
 *     assertTrue(new TestHost().runRender(new Greeter(), request));
 *     assertEquals("Hello, Grace", request.getOutputText());
 *     assertEquals("text/plain; charset=utf-8", request.getContentType());
 *   }
 * }
 * }</pre>
 *
 * <p>Host command lines that the service sends are refused unless the test says
 * what the host answers, line by line or with a function:
 *
 * <pre>{@code
 * TestHost host = new TestHost()
 *     .withAnswer("TB_CMD=|COMMAND:ECHO| TEXT=|hi|", "hi")
 *     .withResponder(line -> line.startsWith("LOG ") ? "" : null);   // null: refused
 * }</pre>
 *
 * <p>{@link com.ardenwick.tolbry.testing.TestHost#install()} and {@link
 * com.ardenwick.tolbry.testing.TestHost#call(java.util.function.Supplier)} serve
 * code that the test calls itself. For a stand-in host of your own, implement
 * {@link com.ardenwick.tolbry.CommandHost} or {@link
 * com.ardenwick.tolbry.InterfaceHost} and open a {@link
 * com.ardenwick.tolbry.HostBinding}.
 *
 * <p>These classes are part of {@code tolbry.jar}: compile and run the tests
 * against it, with the JUnit of your choice on the class path. They are never
 * loaded inside the host.
 */
package com.ardenwick.tolbry.testing;
