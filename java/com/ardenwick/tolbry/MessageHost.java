package com.ardenwick.tolbry;

/**
 * A host of Java's own that takes the messages of the host's message channel: a
 * {@link CommandHost} or {@link InterfaceHost} that also implements this interface
 * gets, while its {@link HostBinding} is open on a thread, what code on that
 * thread sends to the channel ({@link HostLogHandler}, the loggers of {@link
 * HostLoggerFinder}) in a VM without the host library, which would hand it to the
 * host's message handler. Without one, such messages go to standard error. {@link
 * com.ardenwick.tolbry.testing.TestHost} implements it and keeps them.
 */
public interface MessageHost {
  /**
   * Takes one message.
   *
   * @param text the message: whole lines, each ending in a line feed, as the host
   *     library would hand it on, such as {@code "[greeter] INFO com.example.Greeter:
   *     started\n"}
   */
  void message(String text);
}
