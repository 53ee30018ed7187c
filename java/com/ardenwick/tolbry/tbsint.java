package com.ardenwick.tolbry;

/**
 * Native interface of Java code that the host runs directly (a single method run
 * on request, usually {@code main}): while that method runs, these methods reach
 * the host's service-interface object on whose behalf the calling thread works.
 *
 * <p>The methods are implemented by the host library and registered by it when
 * the Java VM is created; this class loads no library of its own. Most code uses
 * {@link ServiceInterface}, which wraps them.
 *
 * <p>Every method but {@link #Int_GetCommandHandle()} takes as its first argument
 * the handle that {@code Int_GetCommandHandle} returned on the same thread during
 * the same host call. A handle of 0 (or a thread without a current host object)
 * makes every method return its default without calling the host: {@code ""} for
 * text results ({@code "UNKNOWN"} for {@link #Int_GetSource(long)}), {@code 0} for
 * ints. No method throws: a failure inside the host shows only as an empty text or
 * {@code 0}.
 *
 * <p>A null {@code String} argument reaches the host as the empty text.
 */
public final class tbsint {
  private tbsint() {}

  /**
   * Returns the handle of the calling thread's host call.
   *
   * @return the handle, valid on this thread until the current host call returns;
   *     0 when the thread is not inside a host call
   */
  public static native long Int_GetCommandHandle();

  /**
   * Sets the error of the run. Does nothing when the handle is 0.
   *
   * @param handle the handle of this thread's host call
   * @param text the error text, for people to read
   */
  public static native void Int_SetError(long handle, String text);

  /**
   * Sets the error of the run with its details. Does nothing when the handle is 0.
   *
   * @param handle the handle of this thread's host call
   * @param text the error text, for people to read
   * @param detail the second error text: what went wrong in more detail, such as
   *     the offending value; "" for none
   * @param code the error code, for programs to tell errors apart (0 when there
   *     is none to give)
   * @param extra the third error text: anything more the host is to keep, such as
   *     the cause; "" for none
   */
  public static native void Int_SetErrorEx(
      long handle, String text, String detail, int code, String extra);

  /**
   * Sends a command line to the host and keeps its output for
   * {@link #Int_GetResult(long)}.
   *
   * @param handle the handle of this thread's host call
   * @param line the command line, sent unchanged
   * @return 1 when the host ran the command; 0 when it refused it, when the output
   *     could not be kept, or when the handle is 0
   */
  public static native int Int_Command(long handle, String line);

  /**
   * Returns the output of the last successful {@link #Int_Command(long, String)} of
   * this host call.
   *
   * @param handle the handle of this thread's host call
   * @return the output; "" before any successful command or when the handle is 0
   */
  public static native String Int_GetResult(long handle);

  /**
   * Returns the session id: the host's name for the client session that the run belongs
   * to, the same for every run of one session (an application server's login session,
   * say).
   *
   * @param handle the handle of this thread's host call
   * @return the session id; "" when the handle is 0
   */
  public static native String Int_GetSessionId(long handle);

  /**
   * Returns the service name: the name under which the host runs the service that the
   * run belongs to.
   *
   * @param handle the handle of this thread's host call
   * @return the service; "" when the handle is 0
   */
  public static native String Int_GetService(long handle);

  /**
   * Returns the command class: the group of commands that the run belongs to, such as
   * "ORDERS" ("SYSTEM" for the host's own commands that start and stop a service).
   *
   * @param handle the handle of this thread's host call
   * @return the class; "" when the handle is 0
   */
  public static native String Int_GetClass(long handle);

  /**
   * Returns the command name within its class, such as "LIST".
   *
   * @param handle the handle of this thread's host call
   * @return the command; "" when the handle is 0
   */
  public static native String Int_GetCommand(long handle);

  /**
   * Returns the input container: the host's name for where the run's input lies, such
   * as a folder, a table or a document store of the host ("orders/2024", say).
   *
   * @param handle the handle of this thread's host call
   * @return the input container; "" when the handle is 0
   */
  public static native String Int_GetInContainer(long handle);

  /**
   * Returns the output container: the host's name for where the run's results go, in
   * the same terms as the input container.
   *
   * @param handle the handle of this thread's host call
   * @return the output container; "" when the handle is 0
   */
  public static native String Int_GetOutContainer(long handle);

  /**
   * Returns the language in which the client wants its answer, as the host names it,
   * usually a language tag such as "en" or "fr-CH".
   *
   * @param handle the handle of this thread's host call
   * @return the language; "" when the handle is 0
   */
  public static native String Int_GetLanguage(long handle);

  /**
   * Returns one of the error texts that the host keeps for the run, by name (which
   * names exist is the host's; tbhost keeps the last error set under "TEXT", "CODE" and
   * "DETAIL").
   *
   * @param handle the handle of this thread's host call
   * @param name the error's name
   * @return the error text; "" when the handle is 0
   */
  public static native String Int_GetError(long handle, String name);

  /**
   * Returns the number of the run's parameters (the named values the client sent with
   * it), as the host counts them.
   *
   * @param handle the handle of this thread's host call
   * @return the count as the host reports it; 0 when the handle is 0
   */
  public static native int Int_GetNumParameters(long handle);

  /**
   * Returns where the run comes from: a client program, a browser, a procedure, another
   * service, or the server itself for the host's own commands.
   *
   * @param handle the handle of this thread's host call
   * @return "CLIENT", "BROWSER", "PROCEDURE", "SERVICE", "SERVER" or "UNKNOWN";
   *     "UNKNOWN" when the handle is 0, "" after a failure inside the host
   */
  public static native String Int_GetSource(long handle);

  /**
   * Tells whether the client sent the run a parameter of that name.
   *
   * @param handle the handle of this thread's host call
   * @param name the parameter's name
   * @return 1 when it exists, else 0; 0 when the handle is 0
   */
  public static native int Int_ParameterExist(long handle, String name);

  /**
   * Returns the value of the run's parameter of that name, as the client sent it.
   *
   * @param handle the handle of this thread's host call
   * @param name the parameter's name
   * @return the value; "" when the handle is 0
   */
  public static native String Int_GetParameter(long handle, String name);

  /**
   * Returns the name of the run's parameter at an index, for walking the parameters
   * from 0 to the count less one.
   *
   * @param handle the handle of this thread's host call
   * @param index the parameter's index, from 0 to the count less one
   * @return the parameter's name; "" when the handle is 0
   */
  public static native String Int_GetParameterName(long handle, int index);
}
