package com.ardenwick.tolbry;

/**
 * Thrown by {@link ServiceCommand#run(String)} and {@link ServiceInterface#run(String)}
 * when the host does not run a command line: it refused the line, its output could
 * not be kept, or the calling thread is not inside a host call.
 */
public class HostCommandException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** The command line that was not run. */
  private final String commandLine;

  /**
   * Creates the exception for a command line.
   *
   * @param commandLine the command line that was not run
   * @param message what went wrong
   */
  public HostCommandException(String commandLine, String message) {
    super(message);
    this.commandLine = commandLine;
  }

  /**
   * Returns the command line that was not run.
   *
   * @return the command line as it was passed, possibly null
   */
  public String getCommandLine() {
    return commandLine;
  }
}
