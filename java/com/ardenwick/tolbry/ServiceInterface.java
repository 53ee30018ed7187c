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
 * <p>The texts mean what they mean for {@link ServiceCommand}, whose getters say
 * more: they come from the host unchanged, and what a container or a language is,
 * is the host's.
 *
 * <p><b>Lifetime and threads.</b> An object belongs to the run during which it was
 * obtained and to the thread that obtained it. Used on another thread, after the
 * run returned, or while a host call nested in it runs on the thread, every method
 * but {@link #isActive()} and {@link #getHandle()} throws {@link
 * IllegalStateException}: it would otherwise read another call's texts. So do not
 * keep it for later runs and do not hand it to another thread. A thread the code
 * starts itself is in no host call and gets an inactive object. Use this class
 * only from code run directly; the methods of a service run by the host's service
 * commands ({@code Init}, {@code Command}, {@code Exit}) use {@link
 * ServiceCommand}.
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
 * VM, {@link #current()} answers from the {@link InterfaceHost} bound to the
 * calling thread and calls no native; this is how a unit test runs such code (see
 * {@link com.ardenwick.tolbry.testing.TestHost}).
 */
public final class ServiceInterface {
  private static final ServiceInterface INACTIVE = new ServiceInterface(0, null, null, null);
  // The inactive object while a binding is open somewhere in the VM: it calls no
  // native either.
  static final ServiceInterface STAND_IN_INACTIVE =
      new ServiceInterface(0, null, new InterfaceHost() {}, null);

  // As in ServiceCommand: the stamped handle, the thread that obtained the
  // object (null for the inactive ones), and the Java host with its binding.
  private final long handle;
  private final Thread thread;
  private final InterfaceHost standIn;
  private final HostBinding binding;

  private ServiceInterface(long handle, Thread thread, InterfaceHost standIn, HostBinding binding) {
    this.handle = handle;
    this.thread = thread;
    this.standIn = standIn;
    this.binding = binding;
  }

  static ServiceInterface servedBy(InterfaceHost host, HostBinding binding) {
    return new ServiceInterface(0, null, host, binding);
  }

  // The stamped handle of the calling thread's innermost host call, or 0;
  // registered by the host library.
  private static native long callHandle();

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
    long handle = callHandle();
    return handle == 0 ? INACTIVE : new ServiceInterface(handle, Thread.currentThread(), null, null);
  }

  /**
   * Tells whether this object was obtained inside a host call. It does not tell
   * whether that call is still running: an object kept beyond it stays active and
   * throws when used.
   *
   * @return true when the thread was inside a host call (or had a {@link
   *     HostBinding} with an interface host) when it was obtained
   */
  public boolean isActive() {
    return standIn == null ? handle != 0 : this != STAND_IN_INACTIVE;
  }

  /**
   * Returns the raw handle, for calling {@link tbsint} directly: the value that
   * {@link tbsint#Int_GetCommandHandle()} returned in the same run. The natives
   * given it do not check whether the run still goes on.
   *
   * @return the handle; 0 for an inactive object and for one that a {@link
   *     HostBinding} serves
   */
  public long getHandle() {
    return handle < 0 ? handle & 0xffffffffL : handle;
  }

  /**
   * Returns the value of a parameter of the run: the name and value pairs that the
   * host passes with it ({@code tbhost run ... -p FILE=a.txt} passes {@code FILE}).
   *
   * @param name the parameter's name
   * @return its value; "" when it is absent or empty (tell the two apart with
   *     {@link #parameterExists(String)} or {@link #getParameter(String, String)})
   */
  public String getParameter(String name) {
    return standIn == null ? tbsint.Int_GetParameter(handle(), name) : host().getParameter(text(name));
  }

  /**
   * Returns the value of a parameter, or a default when the run has no such
   * parameter. A parameter that is present with an empty value gives "", not the
   * default.
   *
   * @param name the parameter's name
   * @param defaultValue the result when the parameter does not exist
   * @return its value, or {@code defaultValue}
   */
  public String getParameter(String name, String defaultValue) {
    return parameterExists(name) ? getParameter(name) : defaultValue;
  }

  /**
   * Returns a parameter as an {@code int}, read as {@link ServiceCommand#getInt(String,
   * int)} reads it: a decimal number such as "42" or " -3 "; anything else gives
   * the default.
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
   * Returns a parameter as a {@code long}, read as {@link
   * ServiceCommand#getLong(String, long)} reads it.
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
   * Returns a parameter as a {@code boolean}, read as {@link
   * ServiceCommand#getBoolean(String, boolean)} reads it: "true", "yes", "on", "1"
   * and "false", "no", "off", "0" in any letter case; anything else gives the
   * default.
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
   * Tells whether the run has a parameter, empty or not.
   *
   * @param name the parameter's name
   * @return true when it exists
   */
  public boolean parameterExists(String name) {
    return standIn == null
        ? tbsint.Int_ParameterExist(handle(), name) != 0
        : host().parameterExists(text(name));
  }

  /**
   * Returns the number of the run's parameters.
   *
   * @return the count as the host reports it; indexes from 0 to the count less one
   *     name them (see {@link #getParameterName(int)})
   */
  public int getParameterCount() {
    return standIn == null ? tbsint.Int_GetNumParameters(handle()) : host().getParameterCount();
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
        ? tbsint.Int_GetParameterName(handle(), index)
        : host().getParameterName(index);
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
   * Returns the session id: the host's name for the client session that the run
   * belongs to (see {@link ServiceCommand#getSessionId()}).
   *
   * @return the session id; "" when the host has none
   */
  public String getSessionId() {
    return standIn == null ? tbsint.Int_GetSessionId(handle()) : host().getSessionId();
  }

  /**
   * Returns the name of the service on whose behalf the host runs the code, as the
   * host names it; tbhost answers the value of its {@code --name} option.
   *
   * @return the service's name; "" when the host names none
   */
  public String getService() {
    return standIn == null ? tbsint.Int_GetService(handle()) : host().getService();
  }

  /**
   * Returns the class of the command that the run serves: the group of commands it
   * belongs to, with {@link #getCommand()} the command within it (see {@link
   * ServiceCommand#getServiceClass()}).
   *
   * @return the class; "" when the host names none
   */
  public String getServiceClass() {
    return standIn == null ? tbsint.Int_GetClass(handle()) : host().getServiceClass();
  }

  /**
   * Returns the name of the command that the run serves, within its class.
   *
   * @return the command; "" when the host names none
   */
  public String getCommand() {
    return standIn == null ? tbsint.Int_GetCommand(handle()) : host().getCommand();
  }

  /**
   * Returns the input container: the host's name for where the run's input lies
   * (see {@link ServiceCommand#getInContainer()}). tbhost answers "".
   *
   * @return the input container; "" when the run has none
   */
  public String getInContainer() {
    return standIn == null ? tbsint.Int_GetInContainer(handle()) : host().getInContainer();
  }

  /**
   * Returns the output container: the host's name for where the run's results go.
   * tbhost answers "".
   *
   * @return the output container; "" when the run has none
   */
  public String getOutContainer() {
    return standIn == null ? tbsint.Int_GetOutContainer(handle()) : host().getOutContainer();
  }

  /**
   * Returns the language in which the client wants its answer, usually a language
   * tag such as "en" or "fr-CH". tbhost answers "".
   *
   * @return the language; "" when the host names none
   */
  public String getLanguage() {
    return standIn == null ? tbsint.Int_GetLanguage(handle()) : host().getLanguage();
  }

  /**
   * Returns one of the error texts that the host keeps for the run, by name: which
   * names exist is the host's. tbhost keeps the error set last, under "TEXT",
   * "CODE", "DETAIL" and "EXTRA" (see {@link #setError(String, int, String,
   * String)}).
   *
   * @param name the error's name
   * @return the error text; "" when the host has none of that name
   */
  public String getError(String name) {
    return standIn == null ? tbsint.Int_GetError(handle(), name) : host().getError(text(name));
  }

  /**
   * Returns where the run comes from; tbhost answers {@link Source#CLIENT}.
   *
   * @return the source; {@link Source#UNKNOWN} when the host names none or it
   *     could not be read
   */
  public Source getSource() {
    return standIn == null
        ? Source.fromName(tbsint.Int_GetSource(handle()))
        : host().getSource();
  }

  /**
   * Returns where the run's class was loaded from, the directory or the jar of the
   * method specification, as an absolute path (see {@link
   * ServiceCommand#getLocation()}).
   *
   * @return the location; "" for an inactive object, and when the calling thread's
   *     context class loader is not the loader of the run's class
   */
  public String getLocation() {
    if (!isActive()) {
      return "";
    }
    // A native that calls no host operation, for its check of the call.
    if (standIn == null) {
      tbsint.Int_GetResult(handle());
    } else {
      host();
    }
    return ServiceClassLoader.locationOf(Thread.currentThread().getContextClassLoader());
  }

  /**
   * Sends a command line to the host, which runs it for the code: fields {@code
   * NAME=|value|} separated by one space, the first {@code TB_CMD=|COMMAND:WORD|}
   * (see {@link ServiceCommand#command(String)}). Its output is then read with
   * {@link #getResult()}.
   *
   * @param line the command line, sent unchanged
   * @return true when the host ran it; false when it refused the line or its output
   *     could not be kept
   */
  public boolean command(String line) {
    return standIn == null ? tbsint.Int_Command(handle(), line) != 0 : host().command(text(line));
  }

  /**
   * Returns the output of the last command line that the host ran for
   * {@link #command(String)} or {@link #run(String)} during this run. A line that
   * the host refused leaves the output of the one before.
   *
   * @return the output; "" before any such command
   */
  public String getResult() {
    return standIn == null ? tbsint.Int_GetResult(handle()) : host().getResult();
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
   * Sets the error of the run: a text alone, with no code. Setting it does not fail
   * the run: return a value other than 0 for that.
   *
   * @param text the error text, for people to read
   */
  public void setError(String text) {
    if (standIn == null) {
      tbsint.Int_SetError(handle(), text);
    } else {
      host().setError(text(text));
    }
  }

  /**
   * Sets the error of the run with its code and details, in the order of {@link
   * ServiceCommand#setError(String, int, String)}: text, code, detail, and a third
   * text after them.
   *
   * <pre>{@code
   * host.setError("cannot read the file", 2, "a.txt", "permission denied");
   * return 1;
   * }</pre>
   *
   * @param text the error text, for people to read
   * @param code the error code, for programs to tell errors apart (0 when there is
   *     none to give)
   * @param detail the second error text: what went wrong in more detail; "" for
   *     none
   * @param extra the third error text: anything more the host is to keep, such as
   *     the cause; "" for none
   */
  public void setError(String text, int code, String detail, String extra) {
    if (standIn == null) {
      tbsint.Int_SetErrorEx(handle(), text, detail, code, extra);
    } else {
      host().setError(text(text), text(detail), code, text(extra));
    }
  }

  /**
   * Sets the error of the run with its details, in the host's order: text, detail,
   * code, extra.
   *
   * @param text the error text
   * @param detail the second error text
   * @param code the error code
   * @param extra the third error text
   * @deprecated Its order differs from that of {@link ServiceCommand#setError(String,
   *     int, String)}, and a call with two texts first reads alike in both orders:
   *     use {@link #setError(String, int, String, String)}, which takes the code
   *     second. {@code setError(t, d, c, x)} is {@code setError(t, c, d, x)}.
   */
  @Deprecated
  public void setError(String text, String detail, int code, String extra) {
    setError(text, code, detail, extra);
  }

  /**
   * Describes the object for logs and debuggers: whether it is active and the
   * thread it belongs to. Calls nothing.
   *
   * @return a description such as {@code ServiceInterface[active, thread "main"]}
   */
  @Override
  public String toString() {
    if (!isActive()) {
      return "ServiceInterface[inactive]";
    }
    Thread owner = standIn == null ? thread : binding.thread;
    return "ServiceInterface[active, thread \"" + owner.getName() + "\"]";
  }

  private long handle() {
    Thread owner = thread;
    if (owner != null && owner != Thread.currentThread()) {
      throw ServiceCommand.elsewhere("ServiceInterface", owner);
    }
    return handle;
  }

  private InterfaceHost host() {
    if (binding != null) {
      binding.checkServes("ServiceInterface");
    }
    return standIn;
  }
}
