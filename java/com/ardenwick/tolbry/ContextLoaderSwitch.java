package com.ardenwick.tolbry;

/**
 * Switches the calling thread's context class loader for the host library,
 * which calls these methods around every call into a service: one call on the
 * way in and one on the way out, in place of the four thread calls a switch
 * through JNI needs. Not part of the service API.
 */
final class ContextLoaderSwitch {
  private ContextLoaderSwitch() {}

  /**
   * Makes {@code loader} the calling thread's context class loader.
   *
   * @param loader the loader to install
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
   * Puts back the loader that {@link #enter(ClassLoader)} replaced.
   *
   * @param previous what {@code enter} returned
   */
  static void leave(ClassLoader previous) {
    Thread thread = Thread.currentThread();
    if (thread.getContextClassLoader() != previous) {
      thread.setContextClassLoader(previous);
    }
  }
}
