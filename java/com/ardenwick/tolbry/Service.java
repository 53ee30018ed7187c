package com.ardenwick.tolbry;

/**
 * The methods that the host library calls on a service, for the compiler to
 * check: a service class that implements this interface and misspells one of
 * them, or gives it another signature ({@code init()}, {@code void Command()},
 * {@code Command(String)}), does not compile, where otherwise it would load and
 * fail at run time.
 *
 * <pre>{@code
 * public class Greeter implements Service {
 *   @Override public boolean Init() { return true; }
 *
 *   @Override public boolean Command() {
 *     ServiceCommand cmd = ServiceCommand.current();
 *     cmd.addHttpHeader("X-Greeting", "Hello, " + cmd.getParameter("NAME", "world"));
 *     return true;
 *   }
 *
 *   @Override public boolean Exit() { return true; }
 * }
 * }</pre>
 *
 * <p>Implementing it is optional: the library finds the three methods by name and
 * signature on any class, and a class that implements nothing is served the same
 * way. The class also needs a public constructor without arguments. A service that
 * renders implements {@link Renderer} as well.
 *
 * <p>The methods are named as the host library calls them, with a capital letter;
 * each runs with {@link ServiceCommand#current()} giving the host command it serves.
 */
public interface Service {
  /**
   * Starts the service: runs once, when the host sends the command "TB_INIT_SERVICE"
   * of the class "SYSTEM", right after the class is loaded and its one instance
   * created. Open what the commands need here.
   *
   * @return true when the service is ready; false (or an exception) fails the
   *     start, and the host library forgets the service and its class loader
   */
  boolean Init();

  /**
   * Serves one host command: every command of the service but the two that start
   * and stop it. Commands may run on several host threads at once, on the same
   * instance: keep shared state thread-safe.
   *
   * @return true when the command succeeded; false (or an exception) fails it, and
   *     the host's call returns failure; set a reason with {@link
   *     ServiceCommand#setError(String, int, String)}
   */
  boolean Command();

  /**
   * Stops the service: runs when the host sends "TB_EXIT_SERVICE" of the class
   * "SYSTEM". Stop every thread, executor and timer that the service started, and
   * close what it opened: what runs on keeps the service's classes and jars alive.
   *
   * @return true when the service may go; false (or an exception) keeps it running,
   *     and later commands still reach it
   */
  boolean Exit();
}
