package com.ardenwick.tolbry;

import java.util.logging.ErrorManager;
import java.util.logging.Formatter;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogManager;
import java.util.logging.LogRecord;
import java.util.logging.SimpleFormatter;

/**
 * A {@link java.util.logging} handler that sends each record to the host's message
 * channel, named after the service: the host library hands it to the message
 * handler that the host installed (the host's log, say) or, without one, prints it
 * on standard output, as it does with its own messages. A record becomes one
 * message of whole lines:
 *
 * <pre>
 * [greeter] WARNING com.example.Greeter: the name is empty
 * </pre>
 *
 * <p>followed by the stack trace of the record's throwable, if any. Add it to the
 * service's loggers in {@code Init}, and remove it in {@code Exit}: loggers belong
 * to the whole VM, and one that keeps the handler keeps it after the service has
 * gone.
 *
 * <pre>{@code
 * private static final Logger LOG = Logger.getLogger("com.example.greeter");
 * private HostLogHandler handler;
 *
 * public boolean Init() {
 *   handler = new HostLogHandler();   // named after this service
 *   LOG.addHandler(handler);
 *   LOG.setUseParentHandlers(false);  // not to the console as well
 *   return true;
 * }
 *
 * public boolean Exit() {
 *   LOG.removeHandler(handler);
 *   handler.close();
 *   return true;
 * }
 * }</pre>
 *
 * <p>The handler is thread-safe: records may come from any thread. Its level is
 * {@link Level#ALL} unless the LogManager property {@code
 * com.ardenwick.tolbry.HostLogHandler.level} names another; a {@link Formatter}
 * set on it makes the whole message text instead of the form above. In a VM
 * without the host library (a unit test) the messages go to the host of the
 * calling thread's {@link HostBinding} ({@link
 * com.ardenwick.tolbry.testing.TestHost#messages()} has them), else to standard
 * error.
 */
public final class HostLogHandler extends Handler {
  // Formats a record's message (parameters, resource bundle) for the default form.
  private static final Formatter MESSAGES = new SimpleFormatter();

  private final String serviceName;
  private volatile boolean closed;

  /**
   * Creates a handler named after the service whose call runs on the calling
   * thread: the service of its context class loader, which is the service's own
   * loader during {@code Init}, {@code Command}, {@code Exit} and {@code Render}.
   * Created elsewhere (or by the LogManager from a configuration file), the handler
   * names no service.
   */
  public HostLogHandler() {
    this(HostMessages.serviceOf(Thread.currentThread().getContextClassLoader()));
  }

  /**
   * Creates a handler named after a service.
   *
   * @param serviceName the name its messages carry, such as "greeter"; null or ""
   *     for none
   */
  public HostLogHandler(String serviceName) {
    this.serviceName = serviceName != null ? serviceName : "";
    String level = LogManager.getLogManager().getProperty(HostLogHandler.class.getName() + ".level");
    Level configured = Level.ALL;
    if (level != null) {
      try {
        configured = Level.parse(level.strip());
      } catch (IllegalArgumentException e) {
        // An unknown level name keeps the default.
      }
    }
    setLevel(configured);
  }

  /**
   * Returns the service name that the messages carry.
   *
   * @return the name, "" for none
   */
  public String getServiceName() {
    return serviceName;
  }

  /**
   * Sends the record to the host's message channel, when it is loggable and the
   * handler is not closed.
   *
   * @param record the record; null is ignored
   */
  @Override
  public void publish(LogRecord record) {
    if (record == null || closed || !isLoggable(record)) {
      return;
    }
    String text;
    try {
      Formatter formatter = getFormatter();
      text = formatter != null
          ? formatter.format(record)
          : HostMessages.line(serviceName, record.getLevel().getName(), record.getLoggerName(),
              MESSAGES.formatMessage(record), record.getThrown());
    } catch (RuntimeException e) {
      reportError(null, e, ErrorManager.FORMAT_FAILURE);
      return;
    }
    if (!text.endsWith("\n")) {
      text += "\n";
    }
    try {
      HostMessages.send(text);
    } catch (RuntimeException e) {
      reportError(null, e, ErrorManager.WRITE_FAILURE);
    }
  }

  /** Does nothing: every message is handed on when it is published. */
  @Override
  public void flush() {}

  /** Stops the handler: records published afterwards are dropped. */
  @Override
  public void close() {
    closed = true;
  }
}
