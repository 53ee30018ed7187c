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
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    String name = thread.getName();
    int priority = thread.getPriority();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    boolean interrupted = Thread.interrupted();
    if (previous != LOADER) {
      thread.setContextClassLoader(LOADER);
    }
    try {
      return service.serviceMethod();
    } finally {
      leave(thread, previous, name, priority, handler, interrupted);
    }
  }

  /**
   * Calls the service's boolean static method without arguments.
   *
   * @return what the method returned
   */
  static boolean callStatic() {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    String name = thread.getName();
    int priority = thread.getPriority();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    boolean interrupted = Thread.interrupted();
    if (previous != LOADER) {
      thread.setContextClassLoader(LOADER);
    }
    try {
      return ServiceCallTarget.staticServiceMethod();
    } finally {
      leave(thread, previous, name, priority, handler, interrupted);
    }
  }

  /**
   * Calls the service's {@code Render}.
   *
   * @param request the render request
   * @return what {@code Render} returned
   */
  static boolean render(tbrend request) {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    String name = thread.getName();
    int priority = thread.getPriority();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    boolean interrupted = Thread.interrupted();
    if (previous != LOADER) {
      thread.setContextClassLoader(LOADER);
    }
    try {
      return service.Render(request);
    } finally {
      leave(thread, previous, name, priority, handler, interrupted);
    }
  }

  // Puts back what the call changed; most calls change nothing.
  private static void leave(
      Thread thread,
      ClassLoader loader,
      String name,
      int priority,
      Thread.UncaughtExceptionHandler handler,
      boolean interrupted) {
    if (thread.getContextClassLoader() != loader
        || thread.getName() != name
        || thread.getPriority() != priority
        || thread.getUncaughtExceptionHandler() != handler
        || thread.isInterrupted() != interrupted) {
      putBack(thread, loader, name, priority, handler, interrupted);
    }
  }

  // As ServiceCalls.putBack: a handler that was the thread's group (which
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
