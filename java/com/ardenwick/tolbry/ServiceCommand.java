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
 *
 * <p><b>Without the host library.</b> While a {@link HostBinding} is open in the
 * VM, {@link #current()} answers from the {@link CommandHost} bound to the calling
 * thread and calls no native; this is how a unit test runs a service (see {@link
 * com.ardenwick.tolbry.testing.TestHost}).
 */
public final class ServiceCommand {
  private static final ServiceCommand INACTIVE = new ServiceCommand(0, null);
  // The inactive object while a binding is open somewhere in the VM: it calls no
  // native either.
  static final ServiceCommand STAND_IN_INACTIVE = new ServiceCommand(0, new CommandHost() {});

  private final long handle;
  // The Java host that serves this object, or null when the natives serve it
  // through `handle`.
  private final CommandHost standIn;

  private ServiceCommand(long handle, CommandHost standIn) {
    this.handle = handle;
    this.standIn = standIn;
  }

  static ServiceCommand servedBy(CommandHost host) {
    return new ServiceCommand(0, host);
  }

  /**
   * Returns the host command of the calling thread.
   *
   * @return the command, usable on this thread during the current host call only;
   *     an inactive object when the thread is in no host call. While a {@link
   *     HostBinding} is open in the VM: the one of this thread's binding, else an
   *     inactive object.
   */
  public static ServiceCommand current() {
    if (HostBinding.openCount != 0) {
      return HostBinding.currentCommand();
    }
    long handle = tbcmd.Int_GetCommandHandle();
    return handle == 0 ? INACTIVE : new ServiceCommand(handle, null);
  }

  /**
   * Tells whether this object reaches a host command.
   *
   * @return true when the thread was inside a host call (or had a {@link
   *     HostBinding} with a command host) when it was obtained
   */
  public boolean isActive() {
    return standIn == null ? handle != 0 : this != STAND_IN_INACTIVE;
  }

  /**
   * Returns the raw handle, for calling {@link tbcmd} directly.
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
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetParameter(handle, name) : host.getParameter(text(name));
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
   * @return true when the command has it
   */
  public boolean parameterExists(String name) {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_ParameterExist(handle, name) : host.parameterExists(text(name));
  }

  /**
   * Returns the number of parameters.
   *
   * @return the count as the host reports it
   */
  public int getParameterCount() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetNumParameters(handle) : host.getParameterCount();
  }

  /**
   * Returns the name of a parameter.
   *
   * @param index the parameter's index, counted from 0
   * @return its name; "" when there is none at that index
   */
  public String getParameterName(int index) {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetParameterName(handle, index) : host.getParameterName(index);
  }

  /**
   * Returns all parameters, read from the host now, in the host's order. Indexes
   * whose name comes back empty are left out.
   *
   * @return a new map from name to value, in the host's order, owned by the caller
   */
  public Map<String, String> getParameters() {
    int count = getParameterCount();
    Map<String, String> parameters = new LinkedHashMap<>(mapCapacity(count));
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
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetSessionId(handle) : host.getSessionId();
  }

  /**
   * Returns the command's class.
   *
   * @return the class
   */
  public String getServiceClass() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetClass(handle) : host.getServiceClass();
  }

  /**
   * Returns the command's name.
   *
   * @return the command
   */
  public String getCommand() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetCommand(handle) : host.getCommand();
  }

  /**
   * Returns the input container.
   *
   * @return the input container
   */
  public String getInContainer() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetInContainer(handle) : host.getInContainer();
  }

  /**
   * Returns the output container.
   *
   * @return the output container
   */
  public String getOutContainer() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetOutContainer(handle) : host.getOutContainer();
  }

  /**
   * Returns the language.
   *
   * @return the language
   */
  public String getLanguage() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetLanguage(handle) : host.getLanguage();
  }

  /**
   * Returns the name of the machine the command comes from.
   *
   * @return the machine name
   */
  public String getMachineName() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetMachineName(handle) : host.getMachineName();
  }

  /**
   * Returns the user of the machine the command comes from.
   *
   * @return the machine user
   */
  public String getMachineUser() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetMachineUser(handle) : host.getMachineUser();
  }

  /**
   * Returns a named error text.
   *
   * @param name the error's name
   * @return the error text
   */
  public String getError(String name) {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetError(handle, name) : host.getError(text(name));
  }

  /**
   * Returns where the command comes from.
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    CommandHost host = standIn;
    return host == null ? Source.fromName(tbcmd.Int_GetSource(handle)) : host.getSource();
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
    CommandHost host = standIn;
    if (host == null) {
      return tbcmd.Int_IsCommand(handle, cls, cmd, source == null ? null : source.name());
    }
    return host.isCommand(text(cls), text(cmd), source == null ? Source.UNKNOWN : source);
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
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_Command(handle, line) : host.command(text(line));
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this host call.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    CommandHost host = standIn;
    return host == null ? tbcmd.Int_GetResult(handle) : host.getResult();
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
   * Sets the command's error.
   *
   * @param text the error text
   * @param code the error code
   * @param detail the second error text
   */
  public void setError(String text, int code, String detail) {
    CommandHost host = standIn;
    if (host == null) {
      tbcmd.Int_SetError(handle, text, code, detail);
    } else {
      host.setError(text(text), code, text(detail));
    }
  }

  /**
   * Adds an HTTP header to the command's answer.
   *
   * @param name the header's name
   * @param value the header's value
   */
  public void addHttpHeader(String name, String value) {
    CommandHost host = standIn;
    if (host == null) {
      tbcmd.Int_AddHttpHeader(handle, name, value);
    } else {
      host.addHttpHeader(text(name), text(value));
    }
  }

  // A String argument as it reaches a host: null as the empty text.
  static String text(String value) {
    return value != null ? value : "";
  }

  // Initial capacity of a hash map for count entries: room for all of them without
  // growing, but bounded, so that a wrong count costs no large allocation.
  static int mapCapacity(int count) {
    int expected = Math.max(0, Math.min(count, 1024));
    return expected + expected / 3 + 1;
  }
}
