package com.ardenwick.tolbry;

/**
 * Hosts of Java's own bound to the calling thread: while a binding is open,
 * {@link ServiceCommand#current()} and {@link ServiceInterface#current()} on that
 * thread answer from its {@link CommandHost} and {@link InterfaceHost} instead of
 * reaching the host library. This is how service code runs in a plain Java VM
 * without the library, as in a unit test; {@link
 * com.ardenwick.tolbry.testing.TestHost} opens and closes bindings for you.
 *
 * <pre>{@code
 * try (HostBinding binding = HostBinding.bind(myCommandHost, null)) {
 *   boolean ok = new Greeter().Command();   // ServiceCommand.current() is myCommandHost
 * }
 * }</pre>
 *
 * <p><b>Which threads it affects.</b> While no binding is open anywhere in the VM,
 * {@code current()} calls the host library's natives exactly as it would without
 * this class. While at least one is open, no {@code current()} in the VM calls a
 * native: the calling thread's innermost open binding serves it, and a thread
 * without one (a thread that the service started itself, say) gets an inactive
 * object whose methods call nothing, as a thread outside any host call does. So
 * never open a binding inside the host: every thread of the service would lose the
 * host for as long as it stays open.
 *
 * <p><b>Nesting and closing.</b> Bindings nest on a thread: a new one hides the
 * one before it until it is closed. Close each binding on the thread that opened
 * it, innermost first; closing it again does nothing. Open it in a
 * try-with-resources statement, so that it is closed also when the service throws.
 *
 * <p>The objects that {@code current()} returns for a binding are valid only on
 * its thread while it is open and no binding opened after it is: used on another
 * thread, after the binding is closed, or while a later binding hides it, they
 * throw {@link IllegalStateException}, as objects that the host library serves do
 * outside their host call. Their {@link ServiceCommand#getHandle()} is 0.
 */
public final class HostBinding implements AutoCloseable {
  private static final ThreadLocal<HostBinding> INNERMOST = new ThreadLocal<>();
  private static final Object OPEN_LOCK = new Object();

  // Open bindings in the VM. current() reads it without a lock on every call and,
  // while it is 0, takes the natives' path at once. Written under OPEN_LOCK only.
  static volatile int openCount;

  final ServiceCommand command;
  final ServiceInterface serviceInterface;
  private final CommandHost commandHost;
  private final InterfaceHost interfaceHost;
  private final HostBinding outer;
  final Thread thread;
  private boolean closed;  // used by `thread` only

  private HostBinding(CommandHost command, InterfaceHost serviceInterface, HostBinding outer) {
    this.command = command != null
        ? ServiceCommand.servedBy(command, this)
        : ServiceCommand.STAND_IN_INACTIVE;
    this.serviceInterface = serviceInterface != null
        ? ServiceInterface.servedBy(serviceInterface, this)
        : ServiceInterface.STAND_IN_INACTIVE;
    this.commandHost = command;
    this.interfaceHost = serviceInterface;
    this.outer = outer;
    this.thread = Thread.currentThread();
  }

  /**
   * Binds hosts to the calling thread until the binding is closed.
   *
   * @param command what {@link ServiceCommand#current()} answers from on this
   *     thread; null for an inactive {@code ServiceCommand}, as on a thread outside
   *     any host call
   * @param serviceInterface what {@link ServiceInterface#current()} answers from on
   *     this thread; null for an inactive {@code ServiceInterface}
   * @return the open binding, to be closed on this thread
   */
  public static HostBinding bind(CommandHost command, InterfaceHost serviceInterface) {
    HostBinding binding = new HostBinding(command, serviceInterface, INNERMOST.get());
    synchronized (OPEN_LOCK) {
      openCount++;
    }
    INNERMOST.set(binding);
    return binding;
  }

  /**
   * Ends the binding: the one it hid, if any, serves the thread again. Does nothing
   * when the binding is closed already.
   *
   * @throws IllegalStateException when called on another thread than the one that
   *     opened the binding, or while a binding opened after it on this thread is
   *     still open
   */
  @Override
  public void close() {
    if (Thread.currentThread() != thread) {
      throw new IllegalStateException(
          "A host binding must be closed on the thread that opened it (" + thread.getName() + ")");
    }
    if (closed) {
      return;
    }
    if (INNERMOST.get() != this) {
      throw new IllegalStateException("A host binding opened after this one is still open");
    }
    closed = true;
    if (outer != null) {
      INNERMOST.set(outer);
    } else {
      INNERMOST.remove();
    }
    synchronized (OPEN_LOCK) {
      openCount--;
    }
  }

  // Throws unless the calling thread is this binding's, the binding is open and
  // no binding opened after it on the thread is: what objects that the host
  // library serves check of their host call.
  void checkServes(String api) {
    if (Thread.currentThread() != thread) {
      throw ServiceCommand.elsewhere(api, thread);
    }
    if (closed) {
      throw new IllegalStateException("this " + api + " belongs to a host binding that is closed:"
          + " obtain it anew with " + api + ".current() while a binding is open, and do not keep it");
    }
    if (INNERMOST.get() != this) {
      throw new IllegalStateException("this " + api + " belongs to a host binding that a binding"
          + " opened after it hides: use the one that " + api + ".current() gives now");
    }
  }

  // Hands a message of the host's message channel to the host of the calling
  // thread's binding, the first of its hosts that is a MessageHost; false when
  // the thread has no binding or none of its hosts takes messages.
  static boolean takeMessage(String text) {
    HostBinding binding = INNERMOST.get();
    if (binding == null) {
      return false;
    }
    MessageHost taker = binding.commandHost instanceof MessageHost
        ? (MessageHost) binding.commandHost
        : binding.interfaceHost instanceof MessageHost ? (MessageHost) binding.interfaceHost : null;
    if (taker == null) {
      return false;
    }
    taker.message(text);
    return true;
  }

  // The objects current() returns while some binding is open in the VM.
  static ServiceCommand currentCommand() {
    HostBinding binding = INNERMOST.get();
    return binding != null ? binding.command : ServiceCommand.STAND_IN_INACTIVE;
  }

  static ServiceInterface currentInterface() {
    HostBinding binding = INNERMOST.get();
    return binding != null ? binding.serviceInterface : ServiceInterface.STAND_IN_INACTIVE;
  }
}
