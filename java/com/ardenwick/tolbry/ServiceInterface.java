package com.ardenwick.tolbry;

import static com.ardenwick.tolbry.ServiceCommand.text;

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
 *
 * <p><b>Without the host library.</b> While a {@link HostBinding} is open in the
 * VM, {@link #current()} answers from the {@link InterfaceHost} bound to the
 * calling thread and calls no native; this is how a unit test runs such code (see
 * {@link com.ardenwick.tolbry.testing.TestHost}).
 */
public final class ServiceInterface {
  private static final ServiceInterface INACTIVE = new ServiceInterface(0, null);
  // The inactive object while a binding is open somewhere in the VM: it calls no
  // native either.
  static final ServiceInterface STAND_IN_INACTIVE =
      new ServiceInterface(0, new InterfaceHost() {});

  private final long handle;
  // The Java host that serves this object, or null when the natives serve it
  // through `handle`.
  private final InterfaceHost standIn;

  private ServiceInterface(long handle, InterfaceHost standIn) {
    this.handle = handle;
    this.standIn = standIn;
  }

  static ServiceInterface servedBy(InterfaceHost host) {
    return new ServiceInterface(0, host);
  }

  /**
   * Returns the service interface of the calling thread.
   *
   * @return the interface, usable on this thread during the current run only; an
   *     inactive object when the thread is in no host call. While a {@link
   *     HostBinding} is open in the VM: the one of this thread's binding, else an
   *     inactive object.
   */
  public static ServiceInterface current() {
    if (HostBinding.openCount != 0) {
      return HostBinding.currentInterface();
    }
    long handle = tbsint.Int_GetCommandHandle();
    return handle == 0 ? INACTIVE : new ServiceInterface(handle, null);
  }

  /**
   * Tells whether this object reaches the host.
   *
   * @return true when the thread was inside a host call (or had a {@link
   *     HostBinding} with an interface host) when it was obtained
   */
  public boolean isActive() {
    return standIn == null ? handle != 0 : this != STAND_IN_INACTIVE;
  }

  /**
   * Returns the raw handle, for calling {@link tbsint} directly.
   *
   * @return the handle; 0 for an inactive object and for one that a {@link
   *     HostBinding} serves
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
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetParameter(handle, name) : host.getParameter(text(name));
  }

  /**
   * Returns the value of a parameter, or a default when it does not exist.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter does not exist
   * @return its value, or {@code defaultValue}
   */
  public String getParameter(String name, String defaultValue) {
    return parameterExists(name) ? getParameter(name) : defaultValue;
  }

  /**
   * Tells whether a parameter exists.
   *
   * @param name the parameter's name
   * @return true when it exists
   */
  public boolean parameterExists(String name) {
    InterfaceHost host = standIn;
    return host == null
        ? tbsint.Int_ParameterExist(handle, name) != 0
        : host.parameterExists(text(name));
  }

  /**
   * Returns the number of parameters.
   *
   * @return the count as the host reports it
   */
  public int getParameterCount() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetNumParameters(handle) : host.getParameterCount();
  }

  /**
   * Returns the name of a parameter.
   *
   * @param index the parameter's index, counted from 0
   * @return its name; "" when there is none at that index
   */
  public String getParameterName(int index) {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetParameterName(handle, index) : host.getParameterName(index);
  }

  /**
   * Returns all parameters, read from the host now, in the host's order. Indexes
   * whose name comes back empty are left out.
   *
   * @return a new map from name to value, in the host's order, owned by the caller
   */
  public Map<String, String> getParameters() {
    int count = getParameterCount();
    Map<String, String> parameters = new LinkedHashMap<>(ServiceCommand.mapCapacity(count));
    for (int i = 0; i < count; i++) {
      String name = getParameterName(i);
      if (!name.isEmpty()) {
        parameters.put(name, getParameter(name));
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
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetSessionId(handle) : host.getSessionId();
  }

  /**
   * Returns the service name.
   *
   * @return the service
   */
  public String getService() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetService(handle) : host.getService();
  }

  /**
   * Returns the command class.
   *
   * @return the class
   */
  public String getServiceClass() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetClass(handle) : host.getServiceClass();
  }

  /**
   * Returns the command name.
   *
   * @return the command
   */
  public String getCommand() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetCommand(handle) : host.getCommand();
  }

  /**
   * Returns the input container.
   *
   * @return the input container
   */
  public String getInContainer() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetInContainer(handle) : host.getInContainer();
  }

  /**
   * Returns the output container.
   *
   * @return the output container
   */
  public String getOutContainer() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetOutContainer(handle) : host.getOutContainer();
  }

  /**
   * Returns the language.
   *
   * @return the language
   */
  public String getLanguage() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetLanguage(handle) : host.getLanguage();
  }

  /**
   * Returns a named error text.
   *
   * @param name the error's name
   * @return the error text
   */
  public String getError(String name) {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetError(handle, name) : host.getError(text(name));
  }

  /**
   * Returns where the run comes from.
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    InterfaceHost host = standIn;
    return host == null ? Source.fromName(tbsint.Int_GetSource(handle)) : host.getSource();
  }

  /**
   * Sends a command line to the host. Its output is then read with
   * {@link #getResult()}.
   *
   * @param line the command line, sent unchanged
   * @return true when the host ran it
   */
  public boolean command(String line) {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_Command(handle, line) != 0 : host.command(text(line));
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this run.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    InterfaceHost host = standIn;
    return host == null ? tbsint.Int_GetResult(handle) : host.getResult();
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
    if (!isActive()) {
      throw new HostCommandException(line, "No host call on this thread: " + line);
    }
    if (!command(line)) {
      throw new HostCommandException(line, "The host did not run: " + line);
    }
    return getResult();
  }

  /**
   * Sets the error of the run.
   *
   * @param text the error text
   */
  public void setError(String text) {
    InterfaceHost host = standIn;
    if (host == null) {
      tbsint.Int_SetError(handle, text);
    } else {
      host.setError(text(text));
    }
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
    InterfaceHost host = standIn;
    if (host == null) {
      tbsint.Int_SetErrorEx(handle, text, detail, code, extra);
    } else {
      host.setError(text(text), text(detail), code, text(extra));
    }
  }
}
