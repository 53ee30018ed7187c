package com.ardenwick.tolbry;

import java.text.MessageFormat;
import java.util.MissingResourceException;
import java.util.Objects;
import java.util.ResourceBundle;
import java.util.function.Supplier;

/**
 * A provider of {@link System.Logger}s that sends what services log to the host's
 * message channel, as {@link HostLogHandler} does for {@link java.util.logging}:
 * a logger that a service's class asks for with {@link System#getLogger(String)}
 * sends each message, named after the service, to the host library, which hands
 * it to the host's message handler or prints it. Loggers of all other code (the
 * JDK's own, the host's class path) log to {@link java.util.logging} as without
 * this provider.
 *
 * <pre>{@code
 * private static final System.Logger LOG = System.getLogger("com.example.greeter");
 * ...
 * LOG.log(System.Logger.Level.INFO, "greeting {0}", name);
 * // [greeter] INFO com.example.greeter: greeting Ada
 * }</pre>
 *
 * <p><b>Installing it.</b> The JDK takes one provider for the whole VM, from the
 * jars on its class path; {@code tolbry.jar} does not declare this one, so that a
 * host keeps the provider it has. The jar {@code tolbry-logging.jar} declares it:
 * put it into the installation's {@code Bin} folder beside {@code tolbry.jar}
 * (every jar there is on the VM's class path), or name it in {@code CLASSPATH}.
 * A host that has a provider of its own leaves it out: two providers fail the VM's
 * first use of a system logger.
 *
 * <p>Messages of the level {@code INFO} and above are sent; the system property
 * {@code com.ardenwick.tolbry.HostLoggerFinder.level} names another lowest level
 * ({@code DEBUG}, {@code TRACE}, {@code ALL}, {@code WARNING}, ...), read once
 * when the provider is made.
 */
public final class HostLoggerFinder extends System.LoggerFinder {
  /** The system property that names the lowest level sent. */
  public static final String LEVEL_PROPERTY = HostLoggerFinder.class.getName() + ".level";

  private final System.Logger.Level lowest;

  /** Creates the provider, as the JDK does when it finds it on the class path. */
  public HostLoggerFinder() {
    lowest = levelOf(System.getProperty(LEVEL_PROPERTY), System.Logger.Level.INFO);
  }

  /**
   * Returns the logger for code of a module: one that sends to the host for the
   * classes of a service (their class loader is a {@link ServiceClassLoader}), else
   * one of {@link java.util.logging}.
   *
   * @param name the logger's name
   * @param module the module of the code that asks; a service's classes are in the
   *     unnamed module of its class loader
   * @return the logger
   */
  @Override
  public System.Logger getLogger(String name, Module module) {
    Objects.requireNonNull(name, "name");
    ClassLoader loader = module.getClassLoader();
    if (loader instanceof ServiceClassLoader) {
      return new HostLogger(name, (ServiceClassLoader) loader, lowest);
    }
    return new JulLogger(name);
  }

  static System.Logger.Level levelOf(String name, System.Logger.Level otherwise) {
    if (name != null) {
      for (System.Logger.Level level : System.Logger.Level.values()) {
        if (level.name().equalsIgnoreCase(name.strip())) {
          return level;
        }
      }
    }
    return otherwise;
  }

  // Formats a message as System.Logger says: the bundle's text for the key, then
  // MessageFormat when there are parameters.
  static String format(ResourceBundle bundle, String message, Object... parameters) {
    String text = message;
    if (bundle != null && message != null) {
      try {
        text = bundle.getString(message);
      } catch (MissingResourceException | ClassCastException e) {
        text = message;
      }
    }
    if (parameters != null && parameters.length > 0 && text != null) {
      try {
        text = new MessageFormat(text).format(parameters);
      } catch (IllegalArgumentException e) {
        // A malformed pattern is sent as it stands.
      }
    }
    return String.valueOf(text);
  }

  /** A logger of a name that sends each record it takes, formatted, to {@link #send}. */
  private abstract static class NamedLogger implements System.Logger {
    protected final String name;

    NamedLogger(String name) {
      this.name = name;
    }

    /** Sends a record that {@link #isLoggable} took. */
    abstract void send(Level level, String text, Throwable thrown);

    @Override
    public String getName() {
      return name;
    }

    @Override
    public void log(Level level, ResourceBundle bundle, String message, Throwable thrown) {
      if (isLoggable(level)) {
        send(level, format(bundle, message), thrown);
      }
    }

    @Override
    public void log(Level level, ResourceBundle bundle, String format, Object... parameters) {
      if (isLoggable(level)) {
        send(level, format(bundle, format, parameters), null);
      }
    }
  }

  /** A service's logger: its messages go to the host's message channel. */
  private static final class HostLogger extends NamedLogger {
    private final ServiceClassLoader loader;
    private final Level lowest;

    HostLogger(String name, ServiceClassLoader loader, Level lowest) {
      super(name);
      this.loader = loader;
      this.lowest = lowest;
    }

    @Override
    public boolean isLoggable(Level level) {
      return level != Level.OFF && level.getSeverity() >= lowest.getSeverity();
    }

    @Override
    public void log(Level level, Supplier<String> message) {
      if (isLoggable(level)) {
        send(level, String.valueOf(message.get()), null);
      }
    }

    @Override
    public void log(Level level, Supplier<String> message, Throwable thrown) {
      if (isLoggable(level)) {
        send(level, String.valueOf(message.get()), thrown);
      }
    }

    @Override
    void send(Level level, String message, Throwable thrown) {
      // The service's name is set once the host admits the service, which may be
      // after its classes asked for loggers.
      HostMessages.send(
          HostMessages.line(loader.getServiceName(), level.getName(), name, message, thrown));
    }
  }

  /** The logger of other code: java.util.logging's of the same name. */
  private static final class JulLogger extends NamedLogger {
    private volatile java.util.logging.Logger logger;  // made on first use

    JulLogger(String name) {
      super(name);
    }

    private java.util.logging.Logger logger() {
      java.util.logging.Logger made = logger;
      if (made == null) {
        made = java.util.logging.Logger.getLogger(name);
        logger = made;
      }
      return made;
    }

    private static java.util.logging.Level julLevel(Level level) {
      switch (level) {
        case ALL:
          return java.util.logging.Level.ALL;
        case TRACE:
          return java.util.logging.Level.FINER;
        case DEBUG:
          return java.util.logging.Level.FINE;
        case INFO:
          return java.util.logging.Level.INFO;
        case WARNING:
          return java.util.logging.Level.WARNING;
        case ERROR:
          return java.util.logging.Level.SEVERE;
        default:
          return java.util.logging.Level.OFF;
      }
    }

    @Override
    public boolean isLoggable(Level level) {
      return logger().isLoggable(julLevel(level));
    }


    @Override
    void send(Level level, String text, Throwable thrown) {
      StackWalker.StackFrame caller = caller();
      logger().logp(julLevel(level), caller != null ? caller.getClassName() : null,
          caller != null ? caller.getMethodName() : null, text, thrown);
    }

    // The frame that logged, for java.util.logging's source class and method: the
    // first one outside this class, System.Logger and the JDK's logger wrappers.
    private static StackWalker.StackFrame caller() {
      return StackWalker.getInstance()
          .walk(frames -> frames
              .filter(frame -> !isLogging(frame.getClassName()))
              .findFirst()
              .orElse(null));
    }

    private static boolean isLogging(String cls) {
      return cls.startsWith(HostLoggerFinder.class.getName())
          || cls.equals("java.lang.System$Logger")
          || cls.startsWith("jdk.internal.logger.")
          || cls.startsWith("sun.util.logging.");
    }
  }
}
