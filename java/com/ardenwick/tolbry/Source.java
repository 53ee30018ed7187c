package com.ardenwick.tolbry;

/**
 * Where a host command comes from, as the host reports it through
 * {@link ServiceCommand#getSource()} and {@link ServiceInterface#getSource()} and
 * as {@link ServiceCommand#isCommand(String, String, Source)} asks for it.
 */
public enum Source {
  /** A client program. */
  CLIENT(0),
  /** A web browser. */
  BROWSER(1),
  /** A procedure. */
  PROCEDURE(2),
  /** Another service. */
  SERVICE(3),
  /** The server itself. */
  SERVER(4),
  /** No source the host names, or none could be read. */
  UNKNOWN(-1);

  // values() copies its array on every call; fromName runs on the hot path.
  private static final Source[] KNOWN = {CLIENT, BROWSER, PROCEDURE, SERVICE, SERVER};

  private final int number;

  Source(int number) {
    this.number = number;
  }

  /**
   * Returns the number under which the host knows this source.
   *
   * @return 0 to 4 for the known sources, -1 for {@link #UNKNOWN}
   */
  public int getNumber() {
    return number;
  }

  /**
   * Returns the source of a name as the host writes it. Letter case and blanks
   * around the name do not matter.
   *
   * @param name a source name such as "CLIENT", or null
   * @return the source; {@link #UNKNOWN} for null, "" or any other text
   */
  public static Source fromName(String name) {
    if (name == null) {
      return UNKNOWN;
    }
    String text = name.strip();  // the same instance when there is nothing to strip
    for (Source source : KNOWN) {
      if (source.name().equalsIgnoreCase(text)) {
        return source;
      }
    }
    return UNKNOWN;
  }
}
