package com.ardenwick.tolbry;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Calls into a service with the service's class loader as the thread's context
 * class loader. {@link #enter(ClassLoader)} and {@link #leave(ClassLoader)} are
 * the switch and restore of the context loader alone, which {@link
 * ServiceExecutors} puts around tasks; {@link #callBoolean} and {@link #render}
 * run a service method as a service call, so that one call from native code does
 * what a call through JNI alone would take three for.
 *
 * <p>A service call also leaves nothing else of its own on the thread, which may
 * be one that the host keeps attached and hands to other services' calls next:
 * the thread's name, priority and uncaught-exception handler are put back as the
 * call found them when they were changed, and the interrupt status too; the call
 * itself runs with the interrupt status clear, so that an interrupt meant for an
 * earlier call or for an outer one (whose host command runs this call) does not
 * reach it. {@link #enterService(ClassLoader)} and {@link #leaveService(Object[])}
 * do the same around code that the host library runs through JNI (static
 * initialisers, constructors, and methods without a handle).
 *
 * <p>The host library carries a copy of this class of its own, and calls the
 * methods of a service that it calls often through a class that it defines for
 * them in the service's loader (with {@link #callableFrom}), which does what
 * {@link #callBoolean} and {@link #render} do. Not part of the service API.
 */
final class ServiceCalls {
  private ServiceCalls() {}

  /**
   * Makes {@code loader} the calling thread's context class loader.
   *
   * @param loader the loader to install; may be null
   * @return the loader it replaces, to be handed to {@link #leave(ClassLoader)}
   */
  static ClassLoader enter(ClassLoader loader) {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    if (previous != loader) {
      thread.setContextClassLoader(loader);
    }
    return previous;
  }

  /**
   * Puts back the loader that {@link #enter(ClassLoader)} replaced, whatever
   * the thread's context loader is now.
   *
   * @param previous what {@code enter} returned
   */
  static void leave(ClassLoader previous) {
    Thread thread = Thread.currentThread();
    if (thread.getContextClassLoader() != previous) {
      thread.setContextClassLoader(previous);
    }
  }

  /**
   * Tells whether a class that the library defines with {@code loader} in the
   * package of {@code service} may call {@code method} on {@code service}
   * directly, as the Java VM checks access: from the same runtime package (the
   * same package of the same loader) everything but what is private, from
   * another one what is public of a public class.
   *
   * @param loader the loader that would define the class
   * @param service the service's class
   * @param method a method of it or of one of its supertypes
   * @return true when a direct call links
   */
  static boolean callableFrom(ClassLoader loader, Class<?> service, Method method) {
    if (service.getClassLoader() != loader && !Modifier.isPublic(service.getModifiers())) {
      return false;
    }
    int modifiers = method.getModifiers();
    if (Modifier.isPrivate(modifiers)) {
      return false;
    }
    if (Modifier.isPublic(modifiers)) {
      return true;
    }
    Class<?> declaring = method.getDeclaringClass();
    return declaring.getClassLoader() == loader
        && declaring.getPackageName().equals(service.getPackageName());
  }

  /**
   * Makes the handle through which the library calls a service method.
   *
   * @param method a method without arguments, static or not
   * @return a handle of type (Object) returning the method's result type, which
   *     ignores its argument for a static method
   * @throws ReflectiveOperationException when the method cannot be reached
   */
  static MethodHandle handle(Method method) throws ReflectiveOperationException {
    method.setAccessible(true);
    MethodHandle handle = MethodHandles.lookup().unreflect(method);
    if (Modifier.isStatic(method.getModifiers())) {
      handle = MethodHandles.dropArguments(handle, 0, Object.class);
    }
    return handle.asType(MethodType.methodType(method.getReturnType(), Object.class));
  }

  /**
   * Runs a boolean service method with the service's loader as the context
   * class loader, as a service call.
   *
   * @param method a handle from {@link #handle(Method)} of a boolean method
   * @param service the service's instance
   * @param loader the service's class loader
   * @return what the method returned
   * @throws Throwable what the method threw
   */
  static boolean callBoolean(MethodHandle method, Object service, ClassLoader loader)
      throws Throwable {
    return call(method, service, loader, null);
  }

  /**
   * Runs a service's {@code Render} with the service's loader as the context
   * class loader, as a service call.
   *
   * @param render a handle of {@code Render} of type (Object, tbrend) boolean
   * @param service the service's instance
   * @param loader the service's class loader
   * @param request the render request
   * @return what {@code Render} returned
   * @throws Throwable what it threw
   */
  static boolean render(MethodHandle render, Object service, ClassLoader loader, tbrend request)
      throws Throwable {
    return call(render, service, loader, request);
  }

  // One service call: a boolean method without arguments when request is null,
  // else Render. What it saves are a few field reads; what it puts back is only
  // what changed. ServiceCall, the model of the library's call classes, does the
  // same.
  private static boolean call(
      MethodHandle method, Object service, ClassLoader loader, tbrend request) throws Throwable {
    Thread thread = Thread.currentThread();
    ClassLoader previous = thread.getContextClassLoader();
    String name = thread.getName();
    int priority = thread.getPriority();
    Thread.UncaughtExceptionHandler handler = thread.getUncaughtExceptionHandler();
    boolean interrupted = Thread.interrupted();
    if (previous != loader) {
      thread.setContextClassLoader(loader);
    }
    try {
      return request == null
          ? (boolean) method.invokeExact(service)
          : (boolean) method.invokeExact(service, request);
    } finally {
      // Most calls change nothing but the loader, which goes back at once.
      if (thread.getContextClassLoader() == loader
          && thread.getName() == name
          && thread.getPriority() == priority
          && thread.getUncaughtExceptionHandler() == handler
          && thread.isInterrupted() == interrupted) {
        if (previous != loader) {
          thread.setContextClassLoader(previous);
        }
      } else {
        putBack(thread, previous, name, priority, handler, interrupted);
      }
    }
  }

  /**
   * Begins a service call made through JNI on the calling thread: makes {@code
   * loader} the context class loader and clears the interrupt status, and saves
   * what {@link #leaveService(Object[])} puts back.
   *
   * @param loader the service's class loader; may be null
   * @return what the thread had, to be handed to {@code leaveService}
   */
  static Object[] enterService(ClassLoader loader) {
    Thread thread = Thread.currentThread();
    Object[] found = {
      thread.getContextClassLoader(),
      thread.getName(),
      thread.getPriority(),
      thread.getUncaughtExceptionHandler(),
      Thread.interrupted()
    };
    if (found[0] != loader) {
      thread.setContextClassLoader(loader);
    }
    return found;
  }

  /**
   * Ends a service call begun by {@link #enterService(ClassLoader)}: puts back
   * the context class loader, name, priority, uncaught-exception handler and
   * interrupt status that the thread had then, whatever it has now.
   *
   * @param found what {@code enterService} returned
   */
  static void leaveService(Object[] found) {
    putBack(
        Thread.currentThread(),
        (ClassLoader) found[0],
        (String) found[1],
        (Integer) found[2],
        (Thread.UncaughtExceptionHandler) found[3],
        (Boolean) found[4]);
  }

  // Puts back on the calling thread what a service call changed. A handler
  // that was the thread's group (which stands in for a thread without a
  // handler of its own) is put back as none.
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

  /**
   * Makes the handle through which the library calls a service's {@code Render}.
   *
   * @param method the instance method {@code boolean Render(tbrend)}
   * @return a handle of type (Object, tbrend) boolean
   * @throws ReflectiveOperationException when the method cannot be reached
   */
  static MethodHandle renderHandle(Method method) throws ReflectiveOperationException {
    method.setAccessible(true);
    return MethodHandles.lookup()
        .unreflect(method)
        .asType(MethodType.methodType(boolean.class, Object.class, tbrend.class));
  }
}
