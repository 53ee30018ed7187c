package com.ardenwick.tolbry;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The host's service interface for Java code that the host runs directly (a single
 * method run on request, usually {@code public static int main()}): its
 * parameters, session, service, class, command, containers, language and errors,
 * and the host commands the code sends back.
 *
 * <p>Obtain it with {@link #current()} in the method that the host runs:
 *
 * <pre>{@code
 * public static int main() {
 *   ServiceInterface host = ServiceInterface.current();
 *   String out = host.run("TB_CMD=|COMMAND:...|");
 *   ...
 *   return 0;
 * }
 * }</pre>
 *
 * <p><b>Lifetime and threads.</b> An object is valid only on the thread that
 * obtained it and only until the method run by the host returns. Do not keep it
 * for later runs and do not hand it to another thread: its handle names state that
 * the host library destroys when the run ends, so using it later is undefined. A
 * thread the code starts itself is in no host call and gets an inactive object.
 * Use this class only from code run directly; the methods of a service run by the
 * host's service commands ({@code Init}, {@code Command}, {@code Exit}) use
 * {@link ServiceCommand}: nothing can check which kind of host object the thread
 * serves.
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
public final class ServiceInterface {
  private static final ServiceInterface INACTIVE = new ServiceInterface(0);

  private final long handle;

  private ServiceInterface(long handle) {
    this.handle = handle;
  }

  /**
   * Returns the service interface of the calling thread.
   *
   * @return the interface, usable on this thread during the current run only; an
   *     inactive object when the thread is in no host call
   */
  public static ServiceInterface current() {
    long handle = tbsint.Int_GetCommandHandle();
    return handle == 0 ? INACTIVE : new ServiceInterface(handle);
  }

  /**
   * Tells whether this object reaches the host.
   *
   * @return true when the thread was inside a host call when it was obtained
   */
  public boolean isActive() {
    return handle != 0;
  }

  /**
   * Returns the raw handle, for calling {@link tbsint} directly.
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
    return tbsint.Int_GetParameter(handle, name);
  }

  /**
   * Returns the value of a parameter, or a default when it does not exist.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter does not exist
   * @return its value, or {@code defaultValue}
   */
  public String getParameter(String name, String defaultValue) {
    return tbsint.Int_ParameterExist(handle, name) != 0
        ? tbsint.Int_GetParameter(handle, name)
        : defaultValue;
  }

  /**
   * Tells whether a parameter exists.
   *
   * @param name the parameter's name
   * @return true when it exists
   */
  public boolean parameterExists(String name) {
    return tbsint.Int_ParameterExist(handle, name) != 0;
  }

  /**
   * Returns the number of parameters.
   *
   * @return the count as the host reports it
   */
  public int getParameterCount() {
    return tbsint.Int_GetNumParameters(handle);
  }

  /**
   * Returns the name of a parameter.
   *
   * @param index the parameter's index, counted from 0
   * @return its name; "" when there is none at that index
   */
  public String getParameterName(int index) {
    return tbsint.Int_GetParameterName(handle, index);
  }

  /**
   * Returns all parameters, read from the host now, in the host's order. Indexes
   * whose name comes back empty are left out.
   *
   * @return a new map from name to value, in the host's order, owned by the caller
   */
  public Map<String, String> getParameters() {
    int count = tbsint.Int_GetNumParameters(handle);
    Map<String, String> parameters = new LinkedHashMap<>(ServiceCommand.mapCapacity(count));
    for (int i = 0; i < count; i++) {
      String name = tbsint.Int_GetParameterName(handle, i);
      if (!name.isEmpty()) {
        parameters.put(name, tbsint.Int_GetParameter(handle, name));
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
    return tbsint.Int_GetSessionId(handle);
  }

  /**
   * Returns the service name.
   *
   * @return the service
   */
  public String getService() {
    return tbsint.Int_GetService(handle);
  }

  /**
   * Returns the command class.
   *
   * @return the class
   */
  public String getServiceClass() {
    return tbsint.Int_GetClass(handle);
  }

  /**
   * Returns the command name.
   *
   * @return the command
   */
  public String getCommand() {
    return tbsint.Int_GetCommand(handle);
  }

  /**
   * Returns the input container.
   *
   * @return the input container
   */
  public String getInContainer() {
    return tbsint.Int_GetInContainer(handle);
  }

  /**
   * Returns the output container.
   *
   * @return the output container
   */
  public String getOutContainer() {
    return tbsint.Int_GetOutContainer(handle);
  }

  /**
   * Returns the language.
   *
   * @return the language
   */
  public String getLanguage() {
    return tbsint.Int_GetLanguage(handle);
  }

  /**
   * Returns a named error text.
   *
   * @param name the error's name
   * @return the error text
   */
  public String getError(String name) {
    return tbsint.Int_GetError(handle, name);
  }

  /**
   * Returns where the run comes from.
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    return Source.fromName(tbsint.Int_GetSource(handle));
  }

  /**
   * Sends a command line to the host. Its output is then read with
   * {@link #getResult()}.
   *
   * @param line the command line, sent unchanged
   * @return true when the host ran it
   */
  public boolean command(String line) {
    return tbsint.Int_Command(handle, line) != 0;
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this run.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    return tbsint.Int_GetResult(handle);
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
    if (tbsint.Int_Command(handle, line) == 0) {
      throw new HostCommandException(line, "The host did not run: " + line);
    }
    return tbsint.Int_GetResult(handle);
  }

  /**
   * Sets the error of the run.
   *
   * @param text the error text
   */
  public void setError(String text) {
    tbsint.Int_SetError(handle, text);
  }

  /**
   * Sets the error of the run with its details.
   *
   * @param text the error text
   * @param detail the second error text
   * @param code the error code
   * @param extra the third error text
   */
  public void setError(String text, String detail, int code, String extra) {
    tbsint.Int_SetErrorEx(handle, text, detail, code, extra);
  }
}
