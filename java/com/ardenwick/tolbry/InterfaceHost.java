package com.ardenwick.tolbry;

/**
 * A host service interface supplied by Java code instead of the host library: what
 * a {@link ServiceInterface} asks while a {@link HostBinding} of it is open on the
 * calling thread. Unit tests use {@link com.ardenwick.tolbry.testing.TestHost},
 * which implements this interface; implement it yourself only for a stand-in of
 * your own.
 *
 * <p>Every method has a default that answers as the host library does for a
 * thread outside any host call: "" for texts, false, 0, {@link Source#UNKNOWN}, and
 * nothing done. An implementation overrides what it serves.
 *
 * <p>{@code ServiceInterface} calls these methods on the thread that opened the
 * binding, passes the empty text for a null {@code String} argument (as the host
 * library does) and otherwise passes its arguments unchanged. Text results must not
 * be null.
 */
public interface InterfaceHost {
  /**
   * Sets the error of the run; {@link ServiceInterface#setError(String)}.
   *
   * @param text the error text, for people to read
   */
  default void setError(String text) {}

  /**
   * Sets the error of the run with its details;
   * {@link ServiceInterface#setError(String, String, int, String)}.
   *
   * @param text the error text, for people to read
   * @param detail the second error text: what went wrong in more detail, such as
   *     the offending value; "" for none
   * @param code the error code, for programs to tell errors apart (0 when there
   *     is none to give)
   * @param extra the third error text: anything more the host is to keep, such as
   *     the cause; "" for none
   */
  default void setError(String text, String detail, int code, String extra) {}

  /**
   * Runs a host command line; {@link ServiceInterface#command(String)}.
   *
   * @param line the command line as the code wrote it
   * @return true when the host ran it; its output is then {@link #getResult()}
   */
  default boolean command(String line) {
    return false;
  }

  /**
   * Returns the output of the last command line that {@link #command(String)} ran
   * during this binding; {@link ServiceInterface#getResult()}.
   *
   * @return the output; "" before any such command
   */
  default String getResult() {
    return "";
  }

  /**
   * Returns the session id: the host's name for the client session that the run belongs
   * to, the same for every run of one session (an application server's login session,
   * say); {@link ServiceInterface#getSessionId()}.
   *
   * @return the session id
   */
  default String getSessionId() {
    return "";
  }

  /**
   * Returns the service name: the name under which the host runs the service that the
   * run belongs to; {@link ServiceInterface#getService()}.
   *
   * @return the service
   */
  default String getService() {
    return "";
  }

  /**
   * Returns the command class: the group of commands that the run belongs to, such as
   * "ORDERS" ("SYSTEM" for the host's own commands that start and stop a service);
   * {@link ServiceInterface#getServiceClass()}.
   *
   * @return the class
   */
  default String getServiceClass() {
    return "";
  }

  /**
   * Returns the command name within its class, such as "LIST"; {@link
   * ServiceInterface#getCommand()}.
   *
   * @return the command
   */
  default String getCommand() {
    return "";
  }

  /**
   * Returns the input container: the host's name for where the run's input lies, such
   * as a folder, a table or a document store of the host ("orders/2024", say); {@link
   * ServiceInterface#getInContainer()}.
   *
   * @return the input container
   */
  default String getInContainer() {
    return "";
  }

  /**
   * Returns the output container: the host's name for where the run's results go, in
   * the same terms as the input container; {@link ServiceInterface#getOutContainer()}.
   *
   * @return the output container
   */
  default String getOutContainer() {
    return "";
  }

  /**
   * Returns the language in which the client wants its answer, as the host names it,
   * usually a language tag such as "en" or "fr-CH"; {@link
   * ServiceInterface#getLanguage()}.
   *
   * @return the language
   */
  default String getLanguage() {
    return "";
  }

  /**
   * Returns one of the error texts that the host keeps for the run, by name (which
   * names exist is the host's; tbhost keeps the last error set under "TEXT", "CODE" and
   * "DETAIL"); {@link ServiceInterface#getError(String)}.
   *
   * @param name the error's name
   * @return the error text
   */
  default String getError(String name) {
    return "";
  }

  /**
   * Returns the number of the run's parameters (the named values the client sent with
   * it), as the host counts them; {@link ServiceInterface#getParameterCount()}.
   *
   * @return the count
   */
  default int getParameterCount() {
    return 0;
  }

  /**
   * Returns where the run comes from: a client program, a browser, a procedure, another
   * service, or the server itself for the host's own commands; {@link
   * ServiceInterface#getSource()}.
   *
   * @return the source, never null
   */
  default Source getSource() {
    return Source.UNKNOWN;
  }

  /**
   * Tells whether the client sent the run a parameter of that name; {@link
   * ServiceInterface#parameterExists(String)}.
   *
   * @param name the parameter's name
   * @return true when it exists
   */
  default boolean parameterExists(String name) {
    return false;
  }

  /**
   * Returns the value of the run's parameter of that name, as the client sent it;
   * {@link ServiceInterface#getParameter(String)}.
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent
   */
  default String getParameter(String name) {
    return "";
  }

  /**
   * Returns the name of the run's parameter at an index, for walking the parameters
   * from 0 to the count less one; {@link ServiceInterface#getParameterName(int)}.
   *
   * @param index the parameter's index, as the code passed it
   * @return its name; "" when there is none at that index
   */
  default String getParameterName(int index) {
    return "";
  }

}
