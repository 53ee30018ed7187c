package com.ardenwick.tolbry.adapter;

import com.ardenwick.tolbry.tbrend;

/**
 * Stands for the service's class in the model {@link ServiceCall}: the library
 * puts the service's class in its place, and the service's method name in
 * place of these method names. Never loaded.
 */
abstract class ServiceCallTarget {
  private ServiceCallTarget() {}

  /**
   * Stands for the service's boolean instance method without arguments.
   *
   * @return what the method returns
   */
  abstract boolean serviceMethod();

  /**
   * Stands for the service's boolean static method without arguments.
   *
   * @return what the method returns
   */
  static boolean staticServiceMethod() {
    return false;
  }

  /**
   * Stands for the service's {@code Render}.
   *
   * @param request the render request
   * @return what the method returns
   */
  abstract boolean Render(tbrend request);
}
