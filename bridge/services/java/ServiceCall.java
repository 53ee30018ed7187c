package com.ardenwick.tolbry.adapter;

import com.ardenwick.tolbry.tbrend;

/**
 * The model of the class through which the host library calls one method of
 * one service. The library carries this class file and defines a copy of it
 * for each service method it calls often, in the service's class loader and
 * in the package of the service's class, with this class's name, the name of
 * {@link ServiceCallTarget} and the names of its methods replaced by the
 * service's: a call is then one static call from native code whose call of
 * the service's method the compiler can inline, in place of a call through a
 * method handle.
 *
 * <p>Each call does what {@code ServiceCalls.callBoolean} and {@code
 * ServiceCalls.render} do: it runs with the service's loader as the thread's
 * context class loader and with the thread's interrupt status clear, and
 * when it returns (also by throwing) the thread's context loader, name,
 * priority, uncaught-exception handler and interrupt status are as the call
 * found them. The two must stay alike.
 */
final class ServiceCall {
  private ServiceCall() {}

  /** The service's own class loader, which defines this class. */
  private static final ClassLoader LOADER = ServiceCall.class.getClassLoader();

  /** The service's instance; set by the library before the first call of an instance method. */
  static ServiceCallTarget service;

  /**
   * Calls the service's boolean instance method without arguments.
   *
   * @return what the method returned
   */
  static boolean call() {
    return run(INSTANCE, null);
  }

  /**
   * Calls the service's boolean static method without arguments.
   *
   * @return what the method returned
   */
  static boolean callStatic() {
    return run(STATIC, null);
  }

  /**
   * Calls the service's {@code Render}.
   *
   * @param request the render request
   * @return what {@code Render} returned
   */
  static boolean render(tbrend request) {
    return run(RENDER, request);
  }

  private static final int INSTANCE = 0;
  private static final int STATIC = 1;
  private static final int RENDER = 2;

  // One service call of the method that `way` names. Each entry above passes
  // a constant, which the compiler folds once it has inlined this: one return,
  // and a finally block (which the Java compiler copies for the normal and the
  // exceptional way out) that calls untouched, keep it small enough to be
  // inlined. The request is an Object here: a class in the signature that the
  // service's loader has not loaded yet (tbrend, before a first render) would
  // keep the compiler from inlining it into call.
  private static boolean run(int way, Object request) {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    String name = thread.getName();
    int priority = thread.getPriority();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    boolean interrupted = Thread.interrupted();
    if (previous != LOADER) {
      thread.setContextClassLoader(LOADER);
    }
    boolean result;
    try {
      if (way == INSTANCE) {
        result = service.serviceMethod();
      } else if (way == STATIC) {
        result = ServiceCallTarget.staticServiceMethod();
      } else {
        result = service.Render((tbrend) request);
      }
    } finally {
      // Most calls change nothing but the loader, which goes back at once;
      // what else a call changed is put back by putBack.
      if (untouched(thread, name, priority, handler, interrupted)) {
        if (previous != LOADER) {
          thread.setContextClassLoader(previous);
        }
      } else {
        putBack(thread, previous, name, priority, handler, interrupted);
      }
    }
    return result;
  }

  // Whether the call left the thread as the service's loader and the values
  // it found make it. Apart from run, so that the finally block's two copies
  // stay short: the first tier's code of run must stay smaller than what the
  // optimising compiler still inlines into the entries once run is compiled.
  private static boolean untouched(
      Thread thread,
      String name,
      int priority,
      Thread.UncaughtExceptionHandler handler,
      boolean interrupted) {
    return thread.getContextClassLoader() == LOADER
        && thread.getName() == name
        && thread.getPriority() == priority
        && thread.getUncaughtExceptionHandler() == handler
        && thread.isInterrupted() == interrupted;
  }

  // What ServiceCalls.putBack does, which a copy in a service's loader cannot
  // reach (the helper's loader is no parent of the service's, and an installed
  // archive need not have it): a handler that was the thread's group (which
  // stands in for a thread without a handler of its own) is put back as none.
  private static void putBack(
      Thread thread,
      ClassLoader loader,
      String name,
      int priority,
      Thread.UncaughtExceptionHandler handler,
      boolean interrupted) {
    if (thread.getContextClassLoader() != loader) {
      thread.setContextClassLoader(loader);
    }
    if (thread.getName() != name) {
      thread.setName(name);
    }
    if (thread.getPriority() != priority) {
      thread.setPriority(priority);
    }
    if (thread.getUncaughtExceptionHandler() != handler) {
      thread.setUncaughtExceptionHandler(handler == thread.getThreadGroup() ? null : handler);
    }
    if (thread.isInterrupted() != interrupted) {
      if (interrupted) {
        thread.interrupt();
      } else {
        Thread.interrupted();
      }
    }
  }
}
