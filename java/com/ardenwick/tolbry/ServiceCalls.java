package com.ardenwick.tolbry;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Calls into a service with the service's class loader as the thread's context
 * class loader: {@link #enter(ClassLoader)} and {@link #leave(ClassLoader)} are
 * the one switch and restore that the host library and {@link ServiceExecutors}
 * use, and {@link #callBoolean} and {@link #render} wrap a service method in
 * them, so that one call from native code does what a call through JNI alone
 * would take three for. The host library carries a copy of this class of its
 * own. Not part of the service API.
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
   * class loader.
   *
   * @param method a handle from {@link #handle(Method)} of a boolean method
   * @param service the service's instance
   * @param loader the service's class loader
   * @return what the method returned
   * @throws Throwable what the method threw
   */
  static boolean callBoolean(MethodHandle method, Object service, ClassLoader loader)
      throws Throwable {
    ClassLoader previous = enter(loader);
    try {
      return (boolean) method.invokeExact(service);
    } finally {
      leave(previous);
    }
  }

  /**
   * Runs a service's {@code Render} with the service's loader as the context
   * class loader.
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
    ClassLoader previous = enter(loader);
    try {
      return (boolean) render.invokeExact(service, request);
    } finally {
      leave(previous);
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
