package com.ardenwick.tolbry;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The host command that a service's {@code Init}, {@code Command} or {@code Exit}
 * method is running for: its parameters, session, class, command, containers,
 * language, machine and errors, and the host commands the service sends back.
 *
 * <p>Obtain it with {@link #current()} at the start of each such call:
 *
 * <pre>{@code
 * public boolean Command() {
 *   ServiceCommand cmd = ServiceCommand.current();
 *   String name = cmd.getParameter("NAME");
 *   ...
 * }
 * }</pre>
 *
 * <p><b>Lifetime and threads.</b> An object is valid only on the thread that
 * obtained it and only until the host call during which it was obtained (the
 * current {@code Init}, {@code Command} or {@code Exit}) returns. Do not keep it in
 * a field for later calls and do not hand it to another thread: its handle names
 * state that the host library destroys when the call returns, so using it later
 * is undefined. A thread the service starts itself is in no host call and gets an
 * inactive object. Use this class only from the service methods that the host's
 * service commands run, never from code run directly ({@code main}), which uses
 * {@link ServiceInterface}: nothing can check which kind of host object the thread
 * serves. {@code Render} normally runs outside any host command and then gets an
 * inactive object.
 *
 * <p><b>Inactive objects.</b> When the thread is in no host call,
 * {@link #isActive()} is false and every method returns its default at once: ""
 * for texts, false, 0, {@link Source#UNKNOWN}, an empty map; {@link #run(String)}
 * throws. No method throws otherwise: a failure inside the host shows as an empty
 * text, false or 0.
 *
 * <p>Each getter calls the host; nothing is cached. A null {@code String} argument
 * reaches the host as the empty text.
 */
public final class ServiceCommand {
  private static final ServiceCommand INACTIVE = new ServiceCommand(0);

  private final long handle;

  private ServiceCommand(long handle) {
    this.handle = handle;
  }

  /**
   * Returns the host command of the calling thread.
   *
   * @return the command, usable on this thread during the current host call only;
   *     an inactive object when the thread is in no host call
   */
  public static ServiceCommand current() {
    long handle = tbcmd.Int_GetCommandHandle();
    return handle == 0 ? INACTIVE : new ServiceCommand(handle);
  }

  /**
   * Tells whether this object reaches a host command.
   *
   * @return true when the thread was inside a host call when it was obtained
   */
  public boolean isActive() {
    return handle != 0;
  }

  /**
   * Returns the raw handle, for calling {@link tbcmd} directly.
   *
   * @return the handle, 0 for an inactive object
   */
  public long getHandle() {
    return handle;
  }

  /**
   * Returns the value of a parameter.
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent or empty
   */
  public String getParameter(String name) {
    return tbcmd.Int_GetParameter(handle, name);
  }

  /**
   * Returns the value of a parameter, or a default when it does not exist.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter does not exist
   * @return its value, or {@code defaultValue}
   */
  public String getParameter(String name, String defaultValue) {
    return tbcmd.Int_ParameterExist(handle, name)
        ? tbcmd.Int_GetParameter(handle, name)
        : defaultValue;
  }

  /**
   * Tells whether a parameter exists.
   *
   * @param name the parameter's name
   * @return true when the command has it
   */
  public boolean parameterExists(String name) {
    return tbcmd.Int_ParameterExist(handle, name);
  }

  /**
   * Returns the number of parameters.
   *
   * @return the count as the host reports it
   */
  public int getParameterCount() {
    return tbcmd.Int_GetNumParameters(handle);
  }

  /**
   * Returns the name of a parameter.
   *
   * @param index the parameter's index, counted from 0
   * @return its name; "" when there is none at that index
   */
  public String getParameterName(int index) {
    return tbcmd.Int_GetParameterName(handle, index);
  }

  /**
   * Returns all parameters, read from the host now, in the host's order. Indexes
   * whose name comes back empty are left out.
   *
   * @return a new map from name to value, in the host's order, owned by the caller
   */
  public Map<String, String> getParameters() {
    int count = tbcmd.Int_GetNumParameters(handle);
    Map<String, String> parameters = new LinkedHashMap<>(mapCapacity(count));
    for (int i = 0; i < count; i++) {
      String name = tbcmd.Int_GetParameterName(handle, i);
      if (!name.isEmpty()) {
        parameters.put(name, tbcmd.Int_GetParameter(handle, name));
      }
    }
    return parameters;
  }

  /**
   * Returns the session id.
   *
   * @return the session id
   */
  public String getSessionId() {
    return tbcmd.Int_GetSessionId(handle);
  }

  /**
   * Returns the command's class.
   *
   * @return the class
   */
  public String getServiceClass() {
    return tbcmd.Int_GetClass(handle);
  }

  /**
   * Returns the command's name.
   *
   * @return the command
   */
  public String getCommand() {
    return tbcmd.Int_GetCommand(handle);
  }

  /**
   * Returns the input container.
   *
   * @return the input container
   */
  public String getInContainer() {
    return tbcmd.Int_GetInContainer(handle);
  }

  /**
   * Returns the output container.
   *
   * @return the output container
   */
  public String getOutContainer() {
    return tbcmd.Int_GetOutContainer(handle);
  }

  /**
   * Returns the language.
   *
   * @return the language
   */
  public String getLanguage() {
    return tbcmd.Int_GetLanguage(handle);
  }

  /**
   * Returns the name of the machine the command comes from.
   *
   * @return the machine name
   */
  public String getMachineName() {
    return tbcmd.Int_GetMachineName(handle);
  }

  /**
   * Returns the user of the machine the command comes from.
   *
   * @return the machine user
   */
  public String getMachineUser() {
    return tbcmd.Int_GetMachineUser(handle);
  }

  /**
   * Returns a named error text.
   *
   * @param name the error's name
   * @return the error text
   */
  public String getError(String name) {
    return tbcmd.Int_GetError(handle, name);
  }

  /**
   * Returns where the command comes from.
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    return Source.fromName(tbcmd.Int_GetSource(handle));
  }

  /**
   * Tells whether the command is the given one.
   *
   * @param cls the command class; null or "" for none
   * @param cmd the command name; null or "" for none
   * @param source the source; null or {@link Source#UNKNOWN} for none known
   * @return the host's answer
   */
  public boolean isCommand(String cls, String cmd, Source source) {
    return tbcmd.Int_IsCommand(handle, cls, cmd, source == null ? null : source.name());
  }

  /**
   * Sends a command line to the host. Its output is then read with
   * {@link #getResult()}.
   *
   * @param line the command line, such as {@code "TB_CMD=|COMMAND:...| NAME=|value|"},
   *     sent unchanged
   * @return true when the host ran it
   */
  public boolean command(String line) {
    return tbcmd.Int_Command(handle, line);
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this host call.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    return tbcmd.Int_GetResult(handle);
  }

  /**
   * Sends a command line to the host and returns its output.
   *
   * @param line the command line, sent unchanged
   * @return the command's output
   * @throws HostCommandException when the host did not run it, or the thread is in
   *     no host call
   */
  public String run(String line) {
    if (handle == 0) {
      throw new HostCommandException(line, "No host call on this thread: " + line);
    }
    if (!tbcmd.Int_Command(handle, line)) {
      throw new HostCommandException(line, "The host did not run: " + line);
    }
    return tbcmd.Int_GetResult(handle);
  }

  /**
   * Sets the command's error.
   *
   * @param text the error text
   * @param code the error code
   * @param detail the second error text
   */
  public void setError(String text, int code, String detail) {
    tbcmd.Int_SetError(handle, text, code, detail);
  }

  /**
   * Adds an HTTP header to the command's answer.
   *
   * @param name the header's name
   * @param value the header's value
   */
  public void addHttpHeader(String name, String value) {
    tbcmd.Int_AddHttpHeader(handle, name, value);
  }

  // Initial capacity of a hash map for count entries: room for all of them without
  // growing, but bounded, so that a wrong count costs no large allocation.
  static int mapCapacity(int count) {
    int expected = Math.max(0, Math.min(count, 1024));
    return expected + expected / 3 + 1;
  }
}
