package com.ardenwick.tolbry;

import java.lang.ref.Reference;
import java.util.Map;
import java.util.ResourceBundle;

/**
 * Empties what the JDK caches per class or class loader and holds through soft
 * references, which a collection clears only when memory runs short: until then
 * a destroyed service's classes, and so its loader, stay. Run when services are
 * destroyed. Not part of the service API.
 *
 * <ul>
 *   <li>{@link ResourceBundle}: the bundles that the service's loader loaded.
 *   <li>java.beans: the results of introspection ({@code Introspector}) of every
 *       thread group, also of groups whose threads have ended, and com.sun.beans'
 *       caches of classes, methods and constructors, all of them, once java.beans
 *       has been used (they are made again on use).
 *   <li>{@code ObjectStreamClass}: the descriptions of the service's classes, on a
 *       JDK that keeps them in maps of its own (later ones keep them with each
 *       class).
 * </ul>
 */
final class JdkCaches {
  private JdkCaches() {}

  /**
   * Empties the caches for destroyed services.
   *
   * @param loaders the services' loaders
   */
  static void clear(JdkInternals jdk, ClassLoader[] loaders) {
    for (ClassLoader loader : loaders) {
      ResourceBundle.clearCache(loader);
    }
    if (jdk == null) {
      return;
    }
    jdk.flushBeans();
    for (Map<?, ?> cache : jdk.streamClassMaps()) {
      cache.keySet().removeIf(key -> {
        Object type = key instanceof Reference ? ((Reference<?>) key).get() : null;
        if (!(type instanceof Class)) {
          return false;
        }
        for (ClassLoader loader : loaders) {
          if (ServiceHousekeeping.within(((Class<?>) type).getClassLoader(), loader)) {
            return true;
          }
        }
        return false;
      });
    }
  }
}
