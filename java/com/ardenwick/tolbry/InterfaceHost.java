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
   * @param text the error text
   */
  default void setError(String text) {}

  /**
   * Sets the error of the run with its details;
   * {@link ServiceInterface#setError(String, String, int, String)}.
   *
   * @param text the error text
   * @param detail the second error text
   * @param code the error code
   * @param extra the third error text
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
   * Returns the session id; {@link ServiceInterface#getSessionId()}.
   *
   * @return the session id
   */
  default String getSessionId() {
    return "";
  }

  /**
   * Returns the service name; {@link ServiceInterface#getService()}.
   *
   * @return the service
   */
  default String getService() {
    return "";
  }

  /**
   * Returns the command class; {@link ServiceInterface#getServiceClass()}.
   *
   * @return the class
   */
  default String getServiceClass() {
    return "";
  }

  /**
   * Returns the command name; {@link ServiceInterface#getCommand()}.
   *
   * @return the command
   */
  default String getCommand() {
    return "";
  }

  /**
   * Returns the input container; {@link ServiceInterface#getInContainer()}.
   *
   * @return the input container
   */
  default String getInContainer() {
    return "";
  }

  /**
   * Returns the output container; {@link ServiceInterface#getOutContainer()}.
   *
   * @return the output container
   */
  default String getOutContainer() {
    return "";
  }

  /**
   * Returns the language; {@link ServiceInterface#getLanguage()}.
   *
   * @return the language
   */
  default String getLanguage() {
    return "";
  }

  /**
   * Returns a named error text; {@link ServiceInterface#getError(String)}.
   *
   * @param name the error's name
   * @return the error text
   */
  default String getError(String name) {
    return "";
  }

  /**
   * Returns the number of parameters; {@link ServiceInterface#getParameterCount()}.
   *
   * @return the count
   */
  default int getParameterCount() {
    return 0;
  }

  /**
   * Returns where the run comes from; {@link ServiceInterface#getSource()}.
   *
   * @return the source, never null
   */
  default Source getSource() {
    return Source.UNKNOWN;
  }

  /**
   * Tells whether a parameter exists; {@link ServiceInterface#parameterExists(String)}.
   *
   * @param name the parameter's name
   * @return true when it exists
   */
  default boolean parameterExists(String name) {
    return false;
  }

  /**
   * Returns the value of a parameter; {@link ServiceInterface#getParameter(String)}.
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent
   */
  default String getParameter(String name) {
    return "";
  }

  /**
   * Returns the name of a parameter; {@link ServiceInterface#getParameterName(int)}.
   *
   * @param index the parameter's index, as the code passed it
   * @return its name; "" when there is none at that index
   */
  default String getParameterName(int index) {
    return "";
  }

}
