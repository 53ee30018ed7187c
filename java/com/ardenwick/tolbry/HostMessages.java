package com.ardenwick.tolbry;

import java.io.PrintWriter;
import java.io.StringWriter;

/**
 * The host's message channel, as {@link HostLogHandler} and the loggers of {@link
 * HostLoggerFinder} reach it, and the one form of their lines. Not part of the
 * service API.
 */
final class HostMessages {
  private HostMessages() {}

  // The library's native is not bound: this VM runs without the host library.
  private static volatile boolean unbound;

  // Hands one message, whole lines each ending in a line feed, to the host's
  // message channel: the host library's, which passes it to the host's message
  // handler or else prints it; in a VM without the library to the host of the
  // calling thread's binding (a unit test's), else to standard error.
  static void send(String text) {
    if (HostBinding.openCount != 0 && HostBinding.takeMessage(text)) {
      return;
    }
    if (!unbound) {
      try {
        message(text);
        return;
      } catch (UnsatisfiedLinkError e) {
        unbound = true;
      }
    }
    System.err.print(text);
    System.err.flush();
  }

  // Registered by the host library.
  private static native void message(String text);

  // One log record as a message: "[service] LEVEL logger: message", the trace of
  // the throwable on the lines after it, and a line feed at the end. Without a
  // service the brackets are left out; without a logger name, the name.
  static String line(String service, String level, String logger, String message,
      Throwable thrown) {
    StringBuilder text = new StringBuilder(80);
    if (service != null && !service.isEmpty()) {
      text.append('[').append(service).append("] ");
    }
    text.append(level);
    if (logger != null && !logger.isEmpty()) {
      text.append(' ').append(logger);
    }
    text.append(": ").append(message);
    if (thrown != null) {
      StringWriter trace = new StringWriter();
      thrown.printStackTrace(new PrintWriter(trace));
      text.append(System.lineSeparator()).append(trace.toString().stripTrailing());
    }
    return text.append('\n').toString();
  }

  // The name of the service whose class loader is `loader`, or null.
  static String serviceOf(ClassLoader loader) {
    return loader instanceof ServiceClassLoader ? ((ServiceClassLoader) loader).getServiceName()
        : null;
  }
}
