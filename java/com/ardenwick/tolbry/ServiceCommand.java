package com.ardenwick.tolbry;

import java.util.LinkedHashMap;
import java.util.Locale;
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
 *   int limit = cmd.getInt("LIMIT", 100);
 *   ...
 * }
 * }</pre>
 *
 * <p><b>What the texts mean.</b> Every text comes from the host's command object
 * and reaches the service unchanged: the host library gives none of them a meaning
 * of its own, but for the parameters {@code TB_JAVA_SERVICE_NAME} and {@code
 * TB_JAVA_SERVICE_PATH}, by which it finds and loads the service. What a session,
 * a container or a language is, is the host's: each getter says what hosts
 * commonly put there and what {@code tbhost}, the command-line host of this
 * product, answers.
 *
 * <p><b>Lifetime and threads.</b> An object belongs to the host call during which
 * it was obtained (the current {@code Init}, {@code Command} or {@code Exit}) and
 * to the thread that obtained it. Used on another thread, after that call
 * returned, or while a host call nested in it runs on the thread (a host command
 * of the service that made the host call the library again), every method but
 * {@link #isActive()} and {@link #getHandle()} throws {@link
 * IllegalStateException}: it would otherwise read another command's texts. So do
 * not keep it in a field for later calls and do not hand it to another thread;
 * pass the values it gave instead. A thread the service starts itself is in no
 * host call and gets an inactive object from {@code current()}. Use this class only
 * from the service methods that the host's service commands run, never from code
 * run directly ({@code main}), which uses {@link ServiceInterface}. {@code Render}
 * normally runs outside any host command and then gets an inactive object.
 *
 * <p><b>Inactive objects.</b> When the thread is in no host call,
 * {@link #isActive()} is false and every method returns its default at once: ""
 * for texts, false, 0, the given default, {@link Source#UNKNOWN}, an empty map;
 * {@link #run(String)} throws. No method throws otherwise: a failure inside the
 * host shows as an empty text, false or 0.
 *
 * <p>Each getter calls the host; nothing is cached. A null {@code String} argument
 * reaches the host as the empty text.
 *
 * <p><b>Without the host library.</b> While a {@link HostBinding} is open in the
 * VM, {@link #current()} answers from the {@link CommandHost} bound to the calling
 * thread and calls no native; this is how a unit test runs a service (see {@link
 * com.ardenwick.tolbry.testing.TestHost}). Such an object, too, throws {@code
 * IllegalStateException} once its binding is closed or on another thread.
 */
public final class ServiceCommand {
  /** The parameter that names the service, sent by the host with every command. */
  public static final String SERVICE_NAME_PARAMETER = "TB_JAVA_SERVICE_NAME";

  /**
   * The parameter that tells where the service's class is, read when the service
   * starts: a location and the class name, such as {@code
   * /srv/greeter/classes/com.example.Greeter} or {@code /srv/greeter/greeter/com.example.Greeter}
   * for the jar {@code /srv/greeter/greeter.jar}.
   */
  public static final String SERVICE_PATH_PARAMETER = "TB_JAVA_SERVICE_PATH";

  private static final ServiceCommand INACTIVE = new ServiceCommand(0, null, null, null);
  // The inactive object while a binding is open somewhere in the VM: it calls no
  // native either.
  static final ServiceCommand STAND_IN_INACTIVE =
      new ServiceCommand(0, null, new CommandHost() {}, null);

  // The handle of the host call, as the library's callHandle gives it: the
  // context's address stamped with the call's id, which every native checks.
  private final long handle;
  // The thread that obtained the object; null for the inactive ones, which any
  // thread may use.
  private final Thread thread;
  // The Java host that serves this object, or null when the natives serve it
  // through `handle`; with the binding that it belongs to.
  private final CommandHost standIn;
  private final HostBinding binding;

  private ServiceCommand(long handle, Thread thread, CommandHost standIn, HostBinding binding) {
    this.handle = handle;
    this.thread = thread;
    this.standIn = standIn;
    this.binding = binding;
  }

  static ServiceCommand servedBy(CommandHost host, HostBinding binding) {
    return new ServiceCommand(0, null, host, binding);
  }

  // The stamped handle of the calling thread's innermost host call, or 0;
  // registered by the host library.
  private static native long callHandle();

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
    long handle = callHandle();
    return handle == 0 ? INACTIVE : new ServiceCommand(handle, Thread.currentThread(), null, null);
  }

  /**
   * Tells whether this object was obtained inside a host call. It does not tell
   * whether that call is still running: an object kept beyond it stays active and
   * throws when used.
   *
   * @return true when the thread was inside a host call (or had a {@link
   *     HostBinding} with a command host) when it was obtained
   */
  public boolean isActive() {
    return standIn == null ? handle != 0 : this != STAND_IN_INACTIVE;
  }

  /**
   * Returns the raw handle, for calling {@link tbcmd} directly: the value that
   * {@link tbcmd#Int_GetCommandHandle()} returned in the same call. The natives
   * given it do not check whether the call still runs.
   *
   * @return the handle; 0 for an inactive object and for one that a {@link
   *     HostBinding} serves
   */
  public long getHandle() {
    return handle < 0 ? handle & 0xffffffffL : handle;
  }

  /**
   * Returns the value of a parameter of the command. Parameters are the name and
   * value pairs that the host passes with each command: what the client asked for
   * ({@code tbhost command ... -p NAME=Ada} passes {@code NAME}), and the host's
   * own, {@value #SERVICE_NAME_PARAMETER} and {@value #SERVICE_PATH_PARAMETER}.
   * Names are matched as the host matches them (tbhost: exactly, letter case
   * counting).
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent or empty (tell the two apart with
   *     {@link #parameterExists(String)} or {@link #getParameter(String, String)})
   */
  public String getParameter(String name) {
    return standIn == null ? tbcmd.Int_GetParameter(handle(), name) : host().getParameter(text(name));
  }

  /**
   * Returns the value of a parameter, or a default when the command has no such
   * parameter. A parameter that is present with an empty value gives "", not the
   * default: {@code getParameter("LANG", "en")} is "en" without {@code LANG} and ""
   * for {@code LANG=}.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter does not exist
   * @return its value, or {@code defaultValue}
   */
  public String getParameter(String name, String defaultValue) {
    return parameterExists(name) ? getParameter(name) : defaultValue;
  }

  /**
   * Returns a parameter as an {@code int}: its value read as a decimal number,
   * blanks around it ignored, such as "42", "+7" or " -3 ". Anything else, such as
   * "", "4.2", "0x10", "12 apples" or a number beyond the range of {@code int},
   * gives the default, as an absent parameter does.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter is absent or not such a
   *     number
   * @return the number, or {@code defaultValue}
   */
  public int getInt(String name, int defaultValue) {
    return Parameters.toInt(getParameter(name), defaultValue);
  }

  /**
   * Returns a parameter as a {@code long}: as {@link #getInt(String, int)}, within
   * the range of {@code long}.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter is absent or not such a
   *     number
   * @return the number, or {@code defaultValue}
   */
  public long getLong(String name, long defaultValue) {
    return Parameters.toLong(getParameter(name), defaultValue);
  }

  /**
   * Returns a parameter as a {@code boolean}: "true", "yes", "on" and "1" give true,
   * "false", "no", "off" and "0" give false, in any letter case and with blanks
   * around them ignored. Anything else, "" included, gives the default, as an
   * absent parameter does.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter is absent or none of those
   *     words
   * @return the value, or {@code defaultValue}
   */
  public boolean getBoolean(String name, boolean defaultValue) {
    return Parameters.toBoolean(getParameter(name), defaultValue);
  }

  /**
   * Tells whether the command has a parameter, empty or not.
   *
   * @param name the parameter's name
   * @return true when the command has it
   */
  public boolean parameterExists(String name) {
    return standIn == null
        ? tbcmd.Int_ParameterExist(handle(), name)
        : host().parameterExists(text(name));
  }

  /**
   * Returns the number of the command's parameters, the host's own ({@value
   * #SERVICE_NAME_PARAMETER}, ...) included.
   *
   * @return the count as the host reports it; indexes from 0 to the count less one
   *     name them (see {@link #getParameterName(int)})
   */
  public int getParameterCount() {
    return standIn == null ? tbcmd.Int_GetNumParameters(handle()) : host().getParameterCount();
  }

  /**
   * Returns the name of the parameter at an index, in the order in which the host
   * keeps the parameters.
   *
   * @param index the parameter's index, from 0 to {@link #getParameterCount()} less
   *     one
   * @return its name; "" when there is none at that index
   */
  public String getParameterName(int index) {
    return standIn == null
        ? tbcmd.Int_GetParameterName(handle(), index)
        : host().getParameterName(index);
  }

  /**
   * Returns all parameters, read from the host now, in the host's order. Indexes
   * whose name comes back empty are left out; a name that comes twice keeps the
   * value that {@link #getParameter(String)} gives for it.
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
   * Returns the name under which the host runs the service: the parameter
   * {@value #SERVICE_NAME_PARAMETER}, which the host sends with every command of
   * the service and by which the host library finds the service. Several services
   * may run the same class under different names.
   *
   * @return the service's name, such as "greeter"; "" for an inactive object
   */
  public String getServiceName() {
    return getParameter(SERVICE_NAME_PARAMETER);
  }

  /**
   * Returns where the service's classes were loaded from: the directory or the jar
   * named by {@value #SERVICE_PATH_PARAMETER} when the service started, as an
   * absolute path (a directory without a "/" at its end). Files that the service
   * ships beside its classes are found from here. The location is that of the
   * calling thread's context class loader, which during {@code Init}, {@code
   * Command} and {@code Exit} is the service's own loader.
   *
   * <pre>{@code
   * Path settings = Path.of(cmd.getLocation()).resolveSibling("settings.properties");
   * }</pre>
   *
   * @return the location, such as "/srv/greeter/classes" or
   *     "/srv/greeter/greeter.jar"; "" for an inactive object, and when the context
   *     class loader is no service's loader (the service replaced it, or a unit test
   *     runs the service without loading it; see {@link
   *     com.ardenwick.tolbry.testing.TestHost})
   */
  public String getLocation() {
    if (!isActive()) {
      return "";
    }
    // A native that calls no host operation, for its check of the call.
    if (standIn == null) {
      tbcmd.Int_GetResult(handle());
    } else {
      host();
    }
    return ServiceClassLoader.locationOf(Thread.currentThread().getContextClassLoader());
  }

  /**
   * Returns the session id: the host's name for the client session that the
   * command belongs to, the same for the commands of one session (an application
   * server's login session, say). tbhost gives every run a session id of its own.
   *
   * @return the session id; "" when the host has none
   */
  public String getSessionId() {
    return standIn == null ? tbcmd.Int_GetSessionId(handle()) : host().getSessionId();
  }

  /**
   * Returns the command's class: the group of commands that the command belongs to,
   * with {@link #getCommand()} the command within it. For the host's own commands
   * that start and stop the service it is "SYSTEM" (with "TB_INIT_SERVICE" and
   * "TB_EXIT_SERVICE"); for others it is what the client asked for, such as
   * "ORDERS" with the command "LIST".
   *
   * @return the class; "" when the host names none
   */
  public String getServiceClass() {
    return standIn == null ? tbcmd.Int_GetClass(handle()) : host().getServiceClass();
  }

  /**
   * Returns the command's name within its class (see {@link #getServiceClass()}),
   * such as "LIST", or "TB_INIT_SERVICE" during {@code Init}.
   *
   * @return the command; "" when the host names none
   */
  public String getCommand() {
    return standIn == null ? tbcmd.Int_GetCommand(handle()) : host().getCommand();
  }

  /**
   * Returns the input container: the host's name for where the command's input
   * lies, such as a folder, a table or a document store of the host ("orders/2024",
   * say). The service reads it from there through the host (with host command
   * lines, see {@link #run(String)}) or by its own means. tbhost answers "".
   *
   * @return the input container; "" when the command has none
   */
  public String getInContainer() {
    return standIn == null ? tbcmd.Int_GetInContainer(handle()) : host().getInContainer();
  }

  /**
   * Returns the output container: the host's name for where the command's results
   * go, in the same terms as {@link #getInContainer()}. tbhost answers "".
   *
   * @return the output container; "" when the command has none
   */
  public String getOutContainer() {
    return standIn == null ? tbcmd.Int_GetOutContainer(handle()) : host().getOutContainer();
  }

  /**
   * Returns the language in which the client wants its answer, as the host names
   * it, usually a language tag such as "en" or "fr-CH" ({@link
   * Locale#forLanguageTag(String)} reads those). tbhost answers "".
   *
   * @return the language; "" when the host names none
   */
  public String getLanguage() {
    return standIn == null ? tbcmd.Int_GetLanguage(handle()) : host().getLanguage();
  }

  /**
   * Returns the name of the machine the command comes from (the client's host name,
   * such as "desk-17"); tbhost answers its own machine's name.
   *
   * @return the machine name; "" when the host does not know it
   */
  public String getMachineName() {
    return standIn == null ? tbcmd.Int_GetMachineName(handle()) : host().getMachineName();
  }

  /**
   * Returns the user on the machine the command comes from (the client's account
   * there, such as "ada"); tbhost answers the user who runs it.
   *
   * @return the machine user; "" when the host does not know it
   */
  public String getMachineUser() {
    return standIn == null ? tbcmd.Int_GetMachineUser(handle()) : host().getMachineUser();
  }

  /**
   * Returns one of the error texts that the host keeps for the command, by name:
   * which names exist is the host's. tbhost keeps the error that the service set
   * last, under "TEXT", "CODE" (the code as decimal digits) and "DETAIL":
   *
   * <pre>{@code
   * cmd.setError("no such order", 404, "order 17");
   * cmd.getError("CODE");   // "404" from tbhost
   * }</pre>
   *
   * @param name the error's name
   * @return the error text; "" when the host has none of that name
   */
  public String getError(String name) {
    return standIn == null ? tbcmd.Int_GetError(handle(), name) : host().getError(text(name));
  }

  /**
   * Returns where the command comes from: a client program, a browser, a
   * procedure, another service or the server itself ({@link Source#SERVER} for the
   * host's own commands that start and stop the service).
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    return standIn == null
        ? Source.fromName(tbcmd.Int_GetSource(handle()))
        : host().getSource();
  }

  /**
   * Asks the host whether the command is a given one: of that class, with that
   * name, from that source. The class and the name are sent without blanks around
   * them; the host compares them as it does (tbhost: exactly).
   *
   * <pre>{@code
   * if (cmd.isCommand("ORDERS", "LIST", Source.BROWSER)) { ... }
   * }</pre>
   *
   * @param cls the command class; null or "" for none
   * @param cmd the command name; null or "" for none
   * @param source the source; null or {@link Source#UNKNOWN} for none known
   * @return the host's answer
   */
  public boolean isCommand(String cls, String cmd, Source source) {
    if (standIn == null) {
      return tbcmd.Int_IsCommand(handle(), cls, cmd, source == null ? null : source.name());
    }
    return host().isCommand(text(cls), text(cmd), source == null ? Source.UNKNOWN : source);
  }

  /**
   * Sends a command line to the host, which runs it for the service: a line of
   * fields {@code NAME=|value|} separated by one space, the first being {@code
   * TB_CMD=|COMMAND:WORD|}, where WORD names what the host is to do. Which words
   * a host knows is the host's; tbhost knows {@code ECHO} and {@code PARAMS}:
   *
   * <pre>{@code
   * if (cmd.command("TB_CMD=|COMMAND:ECHO| TEXT=|hello|")) {
   *   String echoed = cmd.getResult();   // "hello"
   * }
   * }</pre>
   *
   * @param line the command line, sent unchanged
   * @return true when the host ran it, its output then read with {@link
   *     #getResult()}; false when it refused the line or its output could not be
   *     kept
   */
  public boolean command(String line) {
    return standIn == null ? tbcmd.Int_Command(handle(), line) : host().command(text(line));
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this host call. A line
   * that the host refused leaves the output of the one before.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    return standIn == null ? tbcmd.Int_GetResult(handle()) : host().getResult();
  }

  /**
   * Sends a command line to the host and returns its output, for lines that must
   * run: {@link #command(String)} and {@link #getResult()} in one.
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
   * Sets the command's error, which the host hands to its client with the command's
   * result. The arguments come in the order text, code, detail, the same as in
   * {@link ServiceInterface#setError(String, int, String, String)}:
   *
   * <pre>{@code
   * cmd.setError("no such order", 404, "order 17 was deleted");
   * return false;
   * }</pre>
   *
   * Setting the error does not fail the command: return false from {@code Command}
   * for that. What the host makes of the code is its own; tbhost prints all three
   * and keeps them for {@link #getError(String)}.
   *
   * @param text the error text, for people to read
   * @param code the error code, for programs to tell errors apart (0 when there
   *     is none to give)
   * @param detail the second error text: what went wrong in more detail, such as
   *     the offending value; "" for none
   */
  public void setError(String text, int code, String detail) {
    if (standIn == null) {
      tbcmd.Int_SetError(handle(), text, code, detail);
    } else {
      host().setError(text(text), code, text(detail));
    }
  }

  /**
   * Adds an HTTP header to the command's answer, for hosts that answer over HTTP
   * (a header of a browser's page, say); hosts that do not use HTTP record or
   * ignore it. The host sends it as given.
   *
   * <pre>{@code
   * cmd.addHttpHeader("Cache-Control", "no-store");
   * }</pre>
   *
   * @param name the header's name
   * @param value the header's value
   */
  public void addHttpHeader(String name, String value) {
    if (standIn == null) {
      tbcmd.Int_AddHttpHeader(handle(), name, value);
    } else {
      host().addHttpHeader(text(name), text(value));
    }
  }

  /**
   * Describes the object for logs and debuggers: whether it is active and the
   * thread it belongs to. Calls nothing.
   *
   * @return a description such as {@code ServiceCommand[active, thread "tbjava-host-42"]}
   */
  @Override
  public String toString() {
    if (!isActive()) {
      return "ServiceCommand[inactive]";
    }
    Thread owner = standIn == null ? thread : binding.thread;
    return "ServiceCommand[active, thread \"" + owner.getName() + "\"]";
  }

  // The handle for a native, once the calling thread is known to be the one that
  // obtained this object; the natives check the call.
  private long handle() {
    Thread owner = thread;
    if (owner != null && owner != Thread.currentThread()) {
      throw elsewhere("ServiceCommand", owner);
    }
    return handle;
  }

  // The stand-in host, once this object's binding is known to serve the calling
  // thread now.
  private CommandHost host() {
    if (binding != null) {
      binding.checkServes("ServiceCommand");
    }
    return standIn;
  }

  // For an object used on another Java thread than the one that obtained it. A
  // host thread that the library attaches anew for each call has a new Java
  // thread of the same name each time: its object's call has ended.
  static IllegalStateException elsewhere(String api, Thread owner) {
    String used = Thread.currentThread().getName();
    if (used.equals(owner.getName())) {
      return new IllegalStateException("this " + api + " belongs to a host call that has ended:"
          + " obtain it anew with " + api + ".current() in each call and do not keep it");
    }
    return new IllegalStateException(
        "this " + api + " belongs to a host call of the thread \"" + owner.getName()
            + "\" and is used on the thread \"" + used + "\": obtain it with " + api
            + ".current() on the thread that uses it, during its host call");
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
