package com.ardenwick.tolbry.testing;

import com.ardenwick.tolbry.CommandHost;
import com.ardenwick.tolbry.HostBinding;
import com.ardenwick.tolbry.InterfaceHost;
import com.ardenwick.tolbry.MessageHost;
import com.ardenwick.tolbry.ServiceClassLoader;
import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceInterface;
import com.ardenwick.tolbry.Source;
import com.ardenwick.tolbry.tbrend;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.UndeclaredThrowableException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Objects;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * A host in plain Java for unit tests of services: it answers what a service asks
 * through {@link ServiceCommand} and {@link ServiceInterface} from texts the test
 * sets, and records what the service does, in order: the host command lines it
 * sends, the errors it sets and the HTTP headers it adds. It needs no host library
 * and no native code; see the {@linkplain com.ardenwick.tolbry.testing package}
 * for an example.
 *
 * <p><b>Setting up.</b> The {@code with...} methods set what the host answers and
 * return the host, so that they chain. Every text starts empty, the source
 * {@link Source#UNKNOWN}; a null text counts as the empty one. Host command lines
 * are refused unless an answer or a responder runs them.
 *
 * <p><b>Running.</b> {@link #runInit(Object)}, {@link #runCommand(Object)} and
 * {@link #runExit(Object)} call a service's method as the host library does, with
 * this host installed on the calling thread for the call; {@link #runMain(Class)}
 * and {@link #runMethod(Class, String)} do a direct run, and {@link
 * #runRender(Object, tbrend)} a render. {@link #install()} installs the host for
 * code that the test calls itself. Where the host library would fail a call because
 * the method is missing or has another signature, these methods throw {@link
 * IllegalArgumentException} instead, so that a misnamed method fails the test
 * rather than passing for a refusal; an exception of the service comes out of them
 * unchanged (a checked one wrapped in an {@link UndeclaredThrowableException}),
 * where the host would count it as a failed call.
 *
 * <p><b>Loading the service as the host library does.</b> {@link #load(String, Path,
 * String)} loads the service's class through a fresh {@link ServiceClassLoader}
 * over its directory or jar and the jars beside it, whose parent sees the JDK and
 * {@code tolbry.jar} only, as in the host, where the service's own classes are not
 * on the VM's class path; its calls run with that loader as the thread's context
 * class loader, and with the parameters that the host adds to every command,
 * {@value ServiceCommand#SERVICE_NAME_PARAMETER} and {@value
 * ServiceCommand#SERVICE_PATH_PARAMETER}. A test that way sees what production
 * sees: a class or resource that only the test's class path has is missing, and
 * {@link ServiceCommand#getServiceName()} and {@link ServiceCommand#getLocation()}
 * answer.
 *
 * <p><b>Threads.</b> The host may be installed on several threads at once, each
 * install with its own last command output; its records are kept in the order the
 * calls happened. While any test host is installed anywhere in the VM, a thread
 * without one (such as a thread that the service started) finds {@code
 * ServiceCommand.current()} and {@code ServiceInterface.current()} inactive, as in
 * the host; see {@link HostBinding}.
 */
public final class TestHost {
  /**
   * A host command line that the service sent.
   *
   * @param line the line as the service wrote it
   * @param ran true when the host ran it (an answer or a responder gave an output)
   * @param output the host's output; "" when the line was refused
   */
  public record SentLine(String line, boolean ran, String output) {}

  /**
   * An error that the service set. {@link ServiceCommand#setError(String, int,
   * String)} leaves {@code extra} empty; {@link ServiceInterface#setError(String)}
   * sets only {@code text}.
   *
   * @param text the error text
   * @param code the error code
   * @param detail the second error text
   * @param extra the third error text
   */
  public record ServiceError(String text, int code, String detail, String extra) {}

  /**
   * An HTTP header that the service added.
   *
   * @param name the header's name
   * @param value the header's value
   */
  public record Header(String name, String value) {}

  // The identity of the host's system commands, as the library's service entry
  // asks for it.
  private static final String SYSTEM_CLASS = "SYSTEM";
  private static final String INIT_COMMAND = "TB_INIT_SERVICE";
  private static final String EXIT_COMMAND = "TB_EXIT_SERVICE";

  // Everything below is guarded by `this`; responders are called without it.
  private final Map<String, String> parameters = new LinkedHashMap<>();
  private final List<String> parameterNames = new ArrayList<>();  // in insertion order
  private final Map<String, String> errorTexts = new HashMap<>();
  private final Map<String, String> answers = new HashMap<>();
  private final List<Function<String, String>> responders = new ArrayList<>();
  private String sessionId = "";
  private String serviceClass = "";
  private String commandName = "";
  private String service = "";
  private String inContainer = "";
  private String outContainer = "";
  private String language = "";
  private String machineName = "";
  private String machineUser = "";
  private Source source = Source.UNKNOWN;

  private final List<SentLine> sentLines = new ArrayList<>();
  private final List<ServiceError> errors = new ArrayList<>();
  private final List<Header> headers = new ArrayList<>();
  private final List<String> messages = new ArrayList<>();

  /** Creates a host that answers empty texts, no parameters and refuses every line. */
  public TestHost() {}

  // ---- What the host answers ----

  /**
   * Sets a parameter. A name set again keeps its place and takes the new value.
   *
   * @param name the parameter's name, matched exactly (letter case counts)
   * @param value its value
   * @return this host
   */
  public synchronized TestHost withParameter(String name, String value) {
    Objects.requireNonNull(name, "name");
    if (parameters.put(name, text(value)) == null) {
      parameterNames.add(name);
    }
    return this;
  }

  /**
   * Sets parameters, in the map's order.
   *
   * @param values names and values, as for {@link #withParameter(String, String)}
   * @return this host
   */
  public synchronized TestHost withParameters(Map<String, String> values) {
    values.forEach(this::withParameter);
    return this;
  }

  /**
   * Sets the session id.
   *
   * @param id the session id
   * @return this host
   */
  public synchronized TestHost withSessionId(String id) {
    sessionId = text(id);
    return this;
  }

  /**
   * Sets the command's class and name, which {@code getServiceClass()}, {@code
   * getCommand()} and {@link ServiceCommand#isCommand(String, String, Source)}
   * report. During {@link #runInit(Object)} and {@link #runExit(Object)} they are
   * those of the host's system commands instead.
   *
   * @param cls the command class
   * @param command the command name
   * @return this host
   */
  public synchronized TestHost withCommand(String cls, String command) {
    serviceClass = text(cls);
    commandName = text(command);
    return this;
  }

  /**
   * Sets the service name that {@link ServiceInterface#getService()} reports.
   *
   * @param name the service name
   * @return this host
   */
  public synchronized TestHost withService(String name) {
    service = text(name);
    return this;
  }

  /**
   * Sets the input and output containers.
   *
   * @param in the input container
   * @param out the output container
   * @return this host
   */
  public synchronized TestHost withContainers(String in, String out) {
    inContainer = text(in);
    outContainer = text(out);
    return this;
  }

  /**
   * Sets the language.
   *
   * @param lang the language
   * @return this host
   */
  public synchronized TestHost withLanguage(String lang) {
    language = text(lang);
    return this;
  }

  /**
   * Sets the machine the command comes from.
   *
   * @param name the machine's name
   * @param user the machine's user
   * @return this host
   */
  public synchronized TestHost withMachine(String name, String user) {
    machineName = text(name);
    machineUser = text(user);
    return this;
  }

  /**
   * Sets where the command comes from.
   *
   * @param from the source; null for {@link Source#UNKNOWN}
   * @return this host
   */
  public synchronized TestHost withSource(Source from) {
    source = from != null ? from : Source.UNKNOWN;
    return this;
  }

  /**
   * Sets a named error text, which {@code getError(name)} returns. The errors that
   * the service sets are recorded, not returned here.
   *
   * @param name the error's name, matched exactly
   * @param text the error text
   * @return this host
   */
  public synchronized TestHost withError(String name, String text) {
    errorTexts.put(Objects.requireNonNull(name, "name"), text(text));
    return this;
  }

  /**
   * Runs one command line: when the service sends exactly this line, the host runs
   * it and answers the output. Answers are looked at before responders.
   *
   * @param line the command line, matched exactly
   * @param output the host's output for it
   * @return this host
   */
  public synchronized TestHost withAnswer(String line, String output) {
    answers.put(Objects.requireNonNull(line, "line"), text(output));
    return this;
  }

  /**
   * Adds a responder for the command lines that no answer matches. Responders are
   * asked in the order they were added until one returns an output; a line that
   * none runs is refused. A responder is called on the service's thread, without
   * any lock of this host held.
   *
   * @param responder gives the output of a line it runs, or null to leave the line
   *     to the next responder
   * @return this host
   */
  public synchronized TestHost withResponder(Function<String, String> responder) {
    responders.add(Objects.requireNonNull(responder, "responder"));
    return this;
  }

  // ---- What the service did ----

  /**
   * Returns the host command lines that the service sent, refused ones included.
   *
   * @return a copy, in the order they were sent
   */
  public synchronized List<SentLine> sentLines() {
    return List.copyOf(sentLines);
  }

  /**
   * Returns the errors that the service set.
   *
   * @return a copy, in the order they were set
   */
  public synchronized List<ServiceError> errors() {
    return List.copyOf(errors);
  }

  /**
   * Returns the error that the service set last.
   *
   * @return the error, or null when it set none
   */
  public synchronized ServiceError lastError() {
    return errors.isEmpty() ? null : errors.get(errors.size() - 1);
  }

  /**
   * Returns the HTTP headers that the service added.
   *
   * @return a copy, in the order they were added
   */
  public synchronized List<Header> headers() {
    return List.copyOf(headers);
  }

  /**
   * Returns the messages that the service sent to the host's message channel while
   * this host was installed on the sending thread: what it logged through {@link
   * com.ardenwick.tolbry.HostLogHandler} or the loggers of {@link
   * com.ardenwick.tolbry.HostLoggerFinder}, each as the host library would hand it
   * to the host's message handler.
   *
   * @return a copy, in the order they were sent, such as {@code "[greeter] INFO
   *     com.example.Greeter: greeting Ada\n"}
   */
  public synchronized List<String> messages() {
    return List.copyOf(messages);
  }

  // ---- Running service code ----

  /**
   * Installs this host on the calling thread until the returned binding is closed:
   * {@link ServiceCommand#current()} and {@link ServiceInterface#current()} answer
   * from it there. Close the binding on the same thread, best with
   * try-with-resources:
   *
   * <pre>{@code
   * HostBinding binding = host.install();
   * try (binding) {                 // this form keeps javac's -Xlint:try quiet
   *   assertEquals("Ada", Names.requested());   // code that uses ServiceCommand.current()
   * }
   * }</pre>
   *
   * @return the open binding
   */
  public HostBinding install() {
    Call call = new Call(null, null, null);
    return HostBinding.bind(call, call);
  }

  /**
   * Calls code with this host installed on the calling thread, as {@link
   * #install()} does for the length of the call.
   *
   * <pre>{@code
   * String summary = host.call(() -> Report.summary());  // Report uses ServiceCommand.current()
   * }</pre>
   *
   * @param <T> the code's result type
   * @param code the code to call
   * @return what the code returned
   */
  public <T> T call(Supplier<T> code) {
    HostBinding binding = install();
    try (binding) {
      return code.get();
    }
  }

  /**
   * Runs the service's {@code boolean Init()} (an instance method, else a static
   * one) as the host's service initialisation does: with the class "SYSTEM", the
   * command "TB_INIT_SERVICE" and the source {@link Source#SERVER}.
   *
   * @param service the service object (for a service whose methods are static, any
   *     instance of its class)
   * @return what {@code Init} returned
   * @throws IllegalArgumentException when the class has no such method
   */
  public boolean runInit(Object service) {
    return runBoolean(service, "Init", SYSTEM_CLASS, INIT_COMMAND);
  }

  /**
   * Runs the service's {@code boolean Command()} (an instance method, else a static
   * one) as an ordinary host command, with the class and command of {@link
   * #withCommand(String, String)}.
   *
   * @param service the service object (for a service whose methods are static, any
   *     instance of its class)
   * @return what {@code Command} returned
   * @throws IllegalArgumentException when the class has no such method
   */
  public boolean runCommand(Object service) {
    return runBoolean(service, "Command", null, null);
  }

  /**
   * Runs the service's {@code boolean Exit()} (an instance method, else a static
   * one) as the host's service exit does: with the class "SYSTEM", the command
   * "TB_EXIT_SERVICE" and the source {@link Source#SERVER}.
   *
   * @param service the service object (for a service whose methods are static, any
   *     instance of its class)
   * @return what {@code Exit} returned
   * @throws IllegalArgumentException when the class has no such method
   */
  public boolean runExit(Object service) {
    return runBoolean(service, "Exit", SYSTEM_CLASS, EXIT_COMMAND);
  }

  /**
   * Runs {@code int main()} of a class as the host's direct run does: see {@link
   * #runMethod(Class, String)}.
   *
   * @param cls the class
   * @return what the method returned; 0 means success to the host
   * @throws IllegalArgumentException when the class cannot be created or has no
   *     such method
   */
  public int runMain(Class<?> cls) {
    return runMethod(cls, "main");
  }

  /**
   * Runs a method of a class as the host's direct run does: it creates an instance
   * with the constructor without arguments and calls the method {@code int
   * name()} on it (an instance method, else a static one; {@code main} and {@code
   * Main} stand for each other), with this host installed for {@link
   * ServiceInterface#current()}.
   *
   * @param cls the class
   * @param name the method's name
   * @return what the method returned; 0 means success to the host
   * @throws IllegalArgumentException when the class cannot be created or has no
   *     such method
   */
  public int runMethod(Class<?> cls, String name) {
    Method method = findMethod(cls, name, int.class);
    if (method == null && (name.equals("main") || name.equals("Main"))) {
      method = findMethod(cls, name.equals("main") ? "Main" : "main", int.class);
    }
    if (method == null) {
      throw new IllegalArgumentException(
          cls.getName() + " has no method int " + name + "() for a direct run");
    }
    HostBinding binding = install();
    try (binding) {
      // The host creates the instance while its service interface is current.
      Object instance = newInstance(cls);
      return (Integer) invoke(method, instance);
    }
  }

  /**
   * Runs the service's {@code boolean Render(tbrend)} as the host library does: on
   * a thread in no host command, so that {@link ServiceCommand#current()} is
   * inactive during the render. Nothing of this host is used; read the results
   * from the request.
   *
   * @param service the service object
   * @param request the render request, as {@code new tbrend(input, first, second,
   *     third, fourth)}
   * @return what {@code Render} returned: true for rendered (see {@link
   *     tbrend#getOutputText()} and {@link tbrend#getContentType()}), false for
   *     refused (see {@link tbrend#getReason()})
   * @throws IllegalArgumentException when the class has no instance method {@code
   *     boolean Render(tbrend)}
   */
  public boolean runRender(Object service, tbrend request) {
    Method method = findMethod(service.getClass(), "Render", boolean.class, tbrend.class);
    if (method == null || Modifier.isStatic(method.getModifiers())) {
      throw new IllegalArgumentException(
          service.getClass().getName() + " has no instance method boolean Render(tbrend)");
    }
    HostBinding binding = HostBinding.bind(null, null);
    try (binding) {
      return (Boolean) invoke(method, service, request);
    }
  }

  /**
   * Loads a service as the host library does when the host starts it: through a
   * fresh {@link ServiceClassLoader} over {@code location} and the jars beside it,
   * whose parent sees only the JDK and {@code tolbry.jar} (not the test's class
   * path), with the loader as the thread's context class loader while the class is
   * initialised and its constructor without arguments runs. The service's calls
   * then see the parameters that the host adds ({@value
   * ServiceCommand#SERVICE_NAME_PARAMETER} and {@value
   * ServiceCommand#SERVICE_PATH_PARAMETER}) beside those of the test, which win for
   * a name that both have.
   *
   * <pre>{@code
   * try (TestHost.LoadedService greeter =
   *     host.load("greeter", Path.of("target/classes"), "com.example.Greeter")) {
   *   assertTrue(greeter.init());
   *   assertTrue(greeter.command());
   *   assertTrue(greeter.exit());
   * }
   * }</pre>
   *
   * <p>Loading does not run {@code Init}: call {@link LoadedService#init()}.
   *
   * @param serviceName the name under which the host runs the service, such as
   *     "greeter"
   * @param location the directory that holds the service's class files (in the
   *     folders of their packages), or its jar
   * @param className the service's class, fully qualified
   * @return the loaded service, to be closed when the test is done with it
   * @throws IllegalArgumentException when the class cannot be found there, cannot
   *     be initialised, or has no constructor without arguments
   * @throws UncheckedIOException when the location's directory cannot be listed
   */
  public LoadedService load(String serviceName, Path location, String className) {
    Objects.requireNonNull(serviceName, "serviceName");
    Objects.requireNonNull(className, "className");
    ServiceClassLoader loader;
    try {
      loader = ServiceClassLoader.open(serviceName, location, new RuntimeOnly());
    } catch (IOException e) {
      throw new UncheckedIOException("cannot list the jars beside " + location, e);
    }
    Map<String, String> added = new LinkedHashMap<>();
    added.put(ServiceCommand.SERVICE_NAME_PARAMETER, serviceName);
    added.put(ServiceCommand.SERVICE_PATH_PARAMETER, servicePath(loader.getLocation(), className));
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    thread.setContextClassLoader(loader);
    try {
      Class<?> cls;
      try {
        cls = Class.forName(className, true, loader);
      } catch (ClassNotFoundException e) {
        throw new IllegalArgumentException("class " + className + " not found in "
            + loader.getLocation() + " (nor in the JDK or tolbry.jar)", e);
      } catch (ExceptionInInitializerError e) {
        throw new IllegalArgumentException(
            "the static initialiser of " + className + " threw " + e.getCause(), e.getCause());
      }
      Object instance = newInstance(cls);
      return new LoadedService(serviceName, loader, instance, Map.copyOf(added));
    } catch (RuntimeException | Error e) {
      closeQuietly(loader);
      throw e;
    } finally {
      thread.setContextClassLoader(previous);
    }
  }

  // TB_JAVA_SERVICE_PATH as a host writes it for a class at a location: the
  // directory followed by the class, or the jar without ".jar" followed by it.
  private static String servicePath(String location, String className) {
    String where = location;
    if (!Files.isDirectory(Path.of(location)) && where.toLowerCase(java.util.Locale.ROOT).endsWith(".jar")) {
      where = where.substring(0, where.length() - ".jar".length());
    }
    return where + "/" + className;
  }

  private static void closeQuietly(ServiceClassLoader loader) {
    try {
      loader.close();
    } catch (IOException e) {
      // Nothing more to release.
    }
  }

  /**
   * A service that {@link #load(String, Path, String)} loaded: its instance and
   * class loader, and its calls as the host makes them, with this host installed
   * and the service's loader as the thread's context class loader. Close it to
   * close its class loader (its {@code Exit} is not run then).
   */
  public final class LoadedService implements AutoCloseable {
    private final String name;
    private final ServiceClassLoader loader;
    private final Object instance;
    private final Map<String, String> added;

    private LoadedService(String name, ServiceClassLoader loader, Object instance,
        Map<String, String> added) {
      this.name = name;
      this.loader = loader;
      this.instance = instance;
      this.added = added;
    }

    /**
     * Returns the service's name.
     *
     * @return the name it was loaded under
     */
    public String name() {
      return name;
    }

    /**
     * Returns the service's instance, an object of a class that the test's own
     * class loader does not know: reach it by reflection or through an interface of
     * {@code tolbry.jar} such as {@link com.ardenwick.tolbry.Service}.
     *
     * @return the instance
     */
    public Object instance() {
      return instance;
    }

    /**
     * Returns the service's class loader.
     *
     * @return the loader
     */
    public ServiceClassLoader loader() {
      return loader;
    }

    /**
     * Runs {@code boolean Init()} as the host's "TB_INIT_SERVICE" does (see {@link
     * TestHost#runInit(Object)}).
     *
     * @return what {@code Init} returned
     * @throws IllegalArgumentException when the class has no such method
     */
    public boolean init() {
      return run("Init", SYSTEM_CLASS, INIT_COMMAND);
    }

    /**
     * Runs {@code boolean Command()} as an ordinary host command, with the class and
     * command of {@link TestHost#withCommand(String, String)}.
     *
     * @return what {@code Command} returned
     * @throws IllegalArgumentException when the class has no such method
     */
    public boolean command() {
      return run("Command", null, null);
    }

    /**
     * Runs {@code boolean Exit()} as the host's "TB_EXIT_SERVICE" does.
     *
     * @return what {@code Exit} returned
     * @throws IllegalArgumentException when the class has no such method
     */
    public boolean exit() {
      return run("Exit", SYSTEM_CLASS, EXIT_COMMAND);
    }

    /**
     * Runs {@code boolean Render(tbrend)} as the host library does (see {@link
     * TestHost#runRender(Object, tbrend)}), with the service's loader as the
     * thread's context class loader.
     *
     * @param request the render request
     * @return what {@code Render} returned
     * @throws IllegalArgumentException when the class has no such instance method
     */
    public boolean render(tbrend request) {
      return inLoader(() -> runRender(instance, request));
    }

    /**
     * Closes the service's class loader, so that its jars are closed; the instance
     * is not used again.
     */
    @Override
    public void close() {
      closeQuietly(loader);
    }

    private boolean run(String method, String cls, String command) {
      Method found = findMethod(instance.getClass(), method, boolean.class);
      if (found == null) {
        throw new IllegalArgumentException(
            instance.getClass().getName() + " has no method boolean " + method + "()");
      }
      Call call = new Call(cls, command, added);
      return inLoader(() -> {
        HostBinding binding = HostBinding.bind(call, call);
        try (binding) {
          return (Boolean) invoke(found, instance);
        }
      });
    }

    private boolean inLoader(Supplier<Boolean> code) {
      Thread thread = Thread.currentThread();
      ClassLoader previous = thread.getContextClassLoader();
      thread.setContextClassLoader(loader);
      try {
        return code.get();
      } finally {
        thread.setContextClassLoader(previous);
      }
    }
  }

  // The parent of a loaded service's loader: the JDK's classes, and those of
  // tolbry.jar (but for this kit) as the test's class path has them, so that the
  // service and the test share ServiceCommand and the bindings. Nothing else of
  // the test's class path, as in the host, whose class path has no service.
  private static final class RuntimeOnly extends ClassLoader {
    private static final String RUNTIME = "com.ardenwick.tolbry.";
    private static final String KIT = "com.ardenwick.tolbry.testing.";
    private final ClassLoader runtime = ServiceCommand.class.getClassLoader();

    RuntimeOnly() {
      super("tolbry-runtime", ClassLoader.getPlatformClassLoader());
    }

    private static boolean isRuntime(String name) {
      return name.startsWith(RUNTIME) && !name.startsWith(KIT);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
      return isRuntime(name) ? Class.forName(name, false, runtime) : super.loadClass(name, resolve);
    }

    @Override
    public java.net.URL getResource(String name) {
      return isRuntime(name.replace('/', '.')) ? runtime.getResource(name) : super.getResource(name);
    }

    @Override
    public java.util.Enumeration<java.net.URL> getResources(String name) throws IOException {
      return isRuntime(name.replace('/', '.')) ? runtime.getResources(name) : super.getResources(name);
    }
  }

  private boolean runBoolean(Object service, String name, String cls, String command) {
    Method method = findMethod(service.getClass(), name, boolean.class);
    if (method == null) {
      throw new IllegalArgumentException(
          service.getClass().getName() + " has no method boolean " + name + "()");
    }
    Call call = new Call(cls, command, null);
    HostBinding binding = HostBinding.bind(call, call);
    try (binding) {
      return (Boolean) invoke(method, service);
    }
  }

  // The method of exactly this name, result and parameters that the host library
  // finds through JNI: declared by the class, else by the nearest superclass, else
  // a default method of an interface; static or not, whatever its access (JNI
  // ignores access). Null when there is none.
  private static Method findMethod(
      Class<?> cls, String name, Class<?> result, Class<?>... parameters) {
    for (Class<?> c = cls; c != null; c = c.getSuperclass()) {
      for (Method method : c.getDeclaredMethods()) {
        if (method.getName().equals(name)
            && method.getReturnType() == result
            && Arrays.equals(method.getParameterTypes(), parameters)) {
          return method;
        }
      }
    }
    for (Method method : cls.getMethods()) {
      if (method.isDefault()
          && method.getName().equals(name)
          && method.getReturnType() == result
          && Arrays.equals(method.getParameterTypes(), parameters)) {
        return method;
      }
    }
    return null;
  }

  private static Object newInstance(Class<?> cls) {
    Constructor<?> constructor;
    try {
      constructor = cls.getDeclaredConstructor();
    } catch (NoSuchMethodException e) {
      throw new IllegalArgumentException(cls.getName() + " has no constructor without arguments");
    }
    if (Modifier.isAbstract(cls.getModifiers())) {
      throw new IllegalArgumentException(cls.getName() + " is abstract: it cannot be created");
    }
    constructor.setAccessible(true);
    try {
      return constructor.newInstance();
    } catch (InvocationTargetException e) {
      throw rethrow(e.getCause());
    } catch (InstantiationException | IllegalAccessException e) {
      throw new IllegalArgumentException(cls.getName() + " cannot be created: " + e, e);
    }
  }

  private static Object invoke(Method method, Object target, Object... arguments) {
    method.setAccessible(true);
    try {
      return method.invoke(Modifier.isStatic(method.getModifiers()) ? null : target, arguments);
    } catch (InvocationTargetException e) {
      throw rethrow(e.getCause());
    } catch (IllegalAccessException e) {
      throw new IllegalArgumentException(method + " cannot be called: " + e, e);
    }
  }

  // What the service threw, unchecked as it was, a checked one wrapped.
  private static RuntimeException rethrow(Throwable thrown) {
    if (thrown instanceof RuntimeException) {
      throw (RuntimeException) thrown;
    }
    if (thrown instanceof Error) {
      throw (Error) thrown;
    }
    throw new UndeclaredThrowableException(thrown);
  }

  private static String text(String value) {
    return value != null ? value : "";
  }

  // The output of a line that an answer or a responder runs; null when none does.
  private String answer(String line) {
    List<Function<String, String>> asked;
    synchronized (this) {
      String output = answers.get(line);
      if (output != null) {
        return output;
      }
      asked = List.copyOf(responders);
    }
    for (Function<String, String> responder : asked) {
      String output = responder.apply(line);
      if (output != null) {
        return output;
      }
    }
    return null;
  }

  private synchronized void record(SentLine line) {
    sentLines.add(line);
  }

  private synchronized void record(ServiceError error) {
    errors.add(error);
  }

  private synchronized void record(Header header) {
    headers.add(header);
  }

  private synchronized void recordMessage(String text) {
    messages.add(text);
  }

  // The names of the parameters of a call that adds `added` (the host's own, which
  // come first) to those of the test: the test's value wins for a name that both
  // have.
  private synchronized List<String> parameterNames(Map<String, String> added) {
    List<String> names = new ArrayList<>(added.size() + parameterNames.size());
    for (String name : added.keySet()) {
      if (!parameters.containsKey(name)) {
        names.add(name);
      }
    }
    names.addAll(parameterNames);
    return names;
  }

  // One installation of the host: the host's answers, with the class and command
  // of a system command when it serves one, and the output of the last line run
  // during it. Used by the thread that installed it only.
  private final class Call implements CommandHost, InterfaceHost, MessageHost {
    private final String systemCommand;  // null for an ordinary command
    private final Map<String, String> added;  // the host's own parameters
    private String result = "";

    Call(String cls, String command, Map<String, String> added) {
      this.systemCommand = cls != null ? command : null;
      this.added = added != null ? added : Map.of();
    }

    @Override
    public void message(String text) {
      recordMessage(text);
    }

    @Override
    public void setError(String text, int code, String detail) {
      record(new ServiceError(text, code, detail, ""));
    }

    @Override
    public void setError(String text) {
      record(new ServiceError(text, 0, "", ""));
    }

    @Override
    public void setError(String text, String detail, int code, String extra) {
      record(new ServiceError(text, code, detail, extra));
    }

    @Override
    public boolean command(String line) {
      String output = answer(line);
      record(new SentLine(line, output != null, output != null ? output : ""));
      if (output == null) {
        return false;
      }
      result = output;
      return true;
    }

    @Override
    public String getResult() {
      return result;
    }

    @Override
    public String getSessionId() {
      synchronized (TestHost.this) {
        return sessionId;
      }
    }

    @Override
    public String getService() {
      synchronized (TestHost.this) {
        return service;
      }
    }

    @Override
    public String getServiceClass() {
      if (systemCommand != null) {
        return SYSTEM_CLASS;
      }
      synchronized (TestHost.this) {
        return serviceClass;
      }
    }

    @Override
    public String getCommand() {
      if (systemCommand != null) {
        return systemCommand;
      }
      synchronized (TestHost.this) {
        return commandName;
      }
    }

    @Override
    public String getInContainer() {
      synchronized (TestHost.this) {
        return inContainer;
      }
    }

    @Override
    public String getOutContainer() {
      synchronized (TestHost.this) {
        return outContainer;
      }
    }

    @Override
    public String getLanguage() {
      synchronized (TestHost.this) {
        return language;
      }
    }

    @Override
    public String getMachineName() {
      synchronized (TestHost.this) {
        return machineName;
      }
    }

    @Override
    public String getMachineUser() {
      synchronized (TestHost.this) {
        return machineUser;
      }
    }

    @Override
    public String getError(String name) {
      synchronized (TestHost.this) {
        return errorTexts.getOrDefault(name, "");
      }
    }

    @Override
    public int getParameterCount() {
      return parameterNames(added).size();
    }

    @Override
    public String getParameterName(int index) {
      List<String> names = parameterNames(added);
      return index >= 0 && index < names.size() ? names.get(index) : "";
    }

    @Override
    public Source getSource() {
      if (systemCommand != null) {
        return Source.SERVER;
      }
      synchronized (TestHost.this) {
        return source;
      }
    }

    @Override
    public boolean isCommand(String cls, String cmd, Source from) {
      return cls.strip().equals(getServiceClass())
          && cmd.strip().equals(getCommand())
          && from == getSource();
    }

    @Override
    public boolean parameterExists(String name) {
      synchronized (TestHost.this) {
        return parameters.containsKey(name) || added.containsKey(name);
      }
    }

    @Override
    public String getParameter(String name) {
      synchronized (TestHost.this) {
        String value = parameters.get(name);
        return value != null ? value : added.getOrDefault(name, "");
      }
    }

    @Override
    public void addHttpHeader(String name, String value) {
      record(new Header(name, value));
    }
  }
}
