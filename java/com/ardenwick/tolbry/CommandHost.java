package com.ardenwick.tolbry;

/**
 * A host command supplied by Java code instead of the host library: what a
 * {@link ServiceCommand} asks while a {@link HostBinding} of it is open on the
 * calling thread. Unit tests use {@link com.ardenwick.tolbry.testing.TestHost},
 * which implements this interface; implement it yourself only for a stand-in of
 * your own.
 *
 * <p>Every method has a default that answers as the host library does for a
 * thread outside any host call: "" for texts, false, 0, {@link Source#UNKNOWN}, and
 * nothing done. An implementation overrides what it serves.
 *
 * <p>{@code ServiceCommand} calls these methods on the thread that opened the
 * binding, passes the empty text for a null {@code String} argument (as the host
 * library does) and otherwise passes its arguments unchanged. Text results must not
 * be null.
 */
public interface CommandHost {
  /**
   * Sets the command's error; {@link ServiceCommand#setError(String, int, String)}.
   *
   * @param text the error text
   * @param code the error code
   * @param detail the second error text
   */
  default void setError(String text, int code, String detail) {}

  /**
   * Runs a host command line; {@link ServiceCommand#command(String)}.
   *
   * @param line the command line as the service wrote it
   * @return true when the host ran it; its output is then {@link #getResult()}
   */
  default boolean command(String line) {
    return false;
  }

  /**
   * Returns the output of the last command line that {@link #command(String)} ran
   * during this binding; {@link ServiceCommand#getResult()}.
   *
   * @return the output; "" before any such command
   */
  default String getResult() {
    return "";
  }

  /**
   * Returns the session id; {@link ServiceCommand#getSessionId()}.
   *
   * @return the session id
   */
  default String getSessionId() {
    return "";
  }

  /**
   * Returns the command's class; {@link ServiceCommand#getServiceClass()}.
   *
   * @return the class
   */
  default String getServiceClass() {
    return "";
  }

  /**
   * Returns the command's name; {@link ServiceCommand#getCommand()}.
   *
   * @return the command
   */
  default String getCommand() {
    return "";
  }

  /**
   * Returns the input container; {@link ServiceCommand#getInContainer()}.
   *
   * @return the input container
   */
  default String getInContainer() {
    return "";
  }

  /**
   * Returns the output container; {@link ServiceCommand#getOutContainer()}.
   *
   * @return the output container
   */
  default String getOutContainer() {
    return "";
  }

  /**
   * Returns the language; {@link ServiceCommand#getLanguage()}.
   *
   * @return the language
   */
  default String getLanguage() {
    return "";
  }

  /**
   * Returns the name of the machine the command comes from;
   * {@link ServiceCommand#getMachineName()}.
   *
   * @return the machine name
   */
  default String getMachineName() {
    return "";
  }

  /**
   * Returns the user of the machine the command comes from;
   * {@link ServiceCommand#getMachineUser()}.
   *
   * @return the machine user
   */
  default String getMachineUser() {
    return "";
  }

  /**
   * Returns a named error text; {@link ServiceCommand#getError(String)}.
   *
   * @param name the error's name
   * @return the error text
   */
  default String getError(String name) {
    return "";
  }

  /**
   * Returns the number of parameters; {@link ServiceCommand#getParameterCount()}.
   *
   * @return the count
   */
  default int getParameterCount() {
    return 0;
  }

  /**
   * Returns the name of a parameter; {@link ServiceCommand#getParameterName(int)}.
   *
   * @param index the parameter's index, as the service passed it
   * @return its name; "" when there is none at that index
   */
  default String getParameterName(int index) {
    return "";
  }

  /**
   * Returns where the command comes from; {@link ServiceCommand#getSource()}.
   *
   * @return the source, never null
   */
  default Source getSource() {
    return Source.UNKNOWN;
  }

  /**
   * Tells whether the command is the given one;
   * {@link ServiceCommand#isCommand(String, String, Source)}.
   *
   * @param cls the command class as the service wrote it; "" for none
   * @param cmd the command name as the service wrote it; "" for none
   * @param source the source; {@link Source#UNKNOWN} for none known, never null
   * @return the answer
   */
  default boolean isCommand(String cls, String cmd, Source source) {
    return false;
  }

  /**
   * Tells whether a parameter exists; {@link ServiceCommand#parameterExists(String)}.
   *
   * @param name the parameter's name
   * @return true when the command has it
   */
  default boolean parameterExists(String name) {
    return false;
  }

  /**
   * Returns the value of a parameter; {@link ServiceCommand#getParameter(String)}.
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent
   */
  default String getParameter(String name) {
    return "";
  }

  /**
   * Adds an HTTP header to the command's answer;
   * {@link ServiceCommand#addHttpHeader(String, String)}.
   *
   * @param name the header's name
   * @param value the header's value
   */
  default void addHttpHeader(String name, String value) {}

}
