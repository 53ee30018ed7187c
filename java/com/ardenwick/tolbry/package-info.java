/**
 * Java side of the host library that runs Java services inside an application
 * server, and the classes a service is written against.
 *
 * <h2>Writing a service</h2>
 *
 * <p>A service is a class with a constructor that takes no arguments and three
 * methods without arguments that return {@code boolean}; each may be an instance
 * method or a static one (an instance method of the name is looked for first):
 *
 * <ul>
 *   <li>{@code public boolean Init()}: runs once, when the host starts the service,
 *       right after the class is loaded and its one instance created. Returning
 *       false (or throwing) fails the start: the service is not kept.
 *   <li>{@code public boolean Command()}: runs for every other host command sent to
 *       the service. Returning false (or throwing) fails the command. Commands may
 *       run on several host threads at once, on the same instance: keep shared
 *       state thread-safe.
 *   <li>{@code public boolean Exit()}: runs when the host stops the service.
 *       Returning false keeps the service running.
 *   <li>optionally {@code public boolean Render(tbrend r)}, an instance method,
 *       which makes the service a renderer: read the input from {@link
 *       com.ardenwick.tolbry.tbrend}, set its output and content type and return
 *       true, or return {@link com.ardenwick.tolbry.tbrend#refuse(String)}.
 * </ul>
 *
 * <p>Methods are found by exact name and signature: {@code init()}, or a
 * {@code Command()} that returns {@code int}, is not found and fails.
 *
 * <p>During {@code Init}, {@code Command} and {@code Exit},
 * {@link com.ardenwick.tolbry.ServiceCommand#current()} gives the host command the
 * call serves: its parameters and other texts, host command lines to send, errors
 * and HTTP headers to set. It is valid on the calling thread during that call
 * only; obtain it anew in each call. A render has no host command.
 *
 * <pre>{@code
 * package com.example;
 *
 * import com.ardenwick.tolbry.ServiceCommand;
 * import com.ardenwick.tolbry.tbrend;
 *
 * public class Greeter {
 *   public Greeter() {}
 *
 *   public boolean Init() {
 *     return true;
 *   }
 *
 *   public boolean Command() {
 *     ServiceCommand cmd = ServiceCommand.current();
 *     String name = cmd.getParameter("NAME", "world");
 *     if (name.isEmpty()) {
 *       cmd.setError("NAME is empty", 1, "");
 *       return false;
 *     }
 *     cmd.addHttpHeader("X-Greeting", "Hello, " + name);
 *     return true;
 *   }
 *
 *   public boolean Exit() {
 *     return true;
 *   }
 *
 *   public boolean Render(tbrend r) {
 *     r.setContentType("text/plain; charset=utf-8");
 *     r.setOutput("Hello, " + r.getInputText());
 *     return true;
 *   }
 * }
 * }</pre>
 *
 * <h2>The service's class loader and other threads</h2>
 *
 * <p>Each service has a class loader of its own over its location and the jars
 * beside it, with the VM's system class loader as parent; during the service's
 * static initialisers, constructor, {@code Init}, {@code Command}, {@code Exit} and
 * {@code Render} it is the calling thread's context class loader. Threads of the
 * shared pool and of executors do not have it, so look-ups through the context
 * loader ({@link java.util.ServiceLoader} and the like) find nothing of the service
 * there: hand work to them through {@link com.ardenwick.tolbry.ServiceExecutors}.
 * Stop every thread, executor and timer the service started in {@code Exit}: one
 * that runs on keeps the service's classes and jars alive.
 *
 * <h2>Code run directly</h2>
 *
 * <p>The host can also run one method of a class on request: it loads the class,
 * creates an instance with the constructor without arguments, runs the method and
 * unloads the class again. The method takes no arguments and returns {@code int},
 * 0 for success and anything else for failure; it may be static or an instance
 * method. When the host names none, the method is {@code main}, and {@code main}
 * and {@code Main} stand for each other:
 *
 * <pre>{@code
 * public static int main() {
 *   ServiceInterface host = ServiceInterface.current();
 *   if (!host.parameterExists("FILE")) {
 *     host.setError("FILE is missing");
 *     return 1;
 *   }
 *   return 0;
 * }
 * }</pre>
 *
 * <p>Note that this is {@code int main()} without arguments, not the
 * {@code void main(String[])} of a Java program. Such code reaches the host
 * through {@link com.ardenwick.tolbry.ServiceInterface}, not through
 * {@code ServiceCommand}.
 *
 * <h2>Unit tests</h2>
 *
 * <p>Service code runs in a plain Java VM, without the host library, under
 * {@link com.ardenwick.tolbry.testing.TestHost}: it answers what the service asks
 * through {@code ServiceCommand} and {@code ServiceInterface} and records the host
 * command lines, errors and headers it sends. See {@link
 * com.ardenwick.tolbry.testing}.
 *
 * <h2>Deployment</h2>
 *
 * <p>These classes live in {@code Bin/tolbry.jar} on the Java VM's class path
 * (an installation has the same archive as {@code share/java/tolbry.jar}, with
 * {@code tolbry-sources.jar} beside it).
 * Compile services against that archive but do not ship it inside a service: a
 * service's own class loader finds these classes through the VM's class path.
 * {@link com.ardenwick.tolbry.tbcmd} and {@link com.ardenwick.tolbry.tbsint} hold
 * the native methods behind {@code ServiceCommand} and {@code ServiceInterface};
 * their implementations are registered by the host library when it starts the VM.
 */
package com.ardenwick.tolbry;
