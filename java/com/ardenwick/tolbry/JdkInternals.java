package com.ardenwick.tolbry;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.util.Map;
import java.util.Optional;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The members of JDK classes, private or in packages that the JDK's modules do
 * not export, that the housekeeping reads or resets, reached through the VM's
 * trusted lookup, which the host library hands over. Each member is looked up
 * when it is first needed (a lookup costs the VM generated code, which the start
 * should not pay for) and remembered; one that this JDK lacks is remembered as
 * absent, and the work that needs it is left out. Looking a member up initialises
 * no class.
 *
 * <p>The lookup gives its holder access to every member of the VM. Services run
 * with every permission anyway (they may use {@code sun.misc.Unsafe}, or native
 * code), so keeping it grants them nothing new. Thread-safe. Not part of the
 * service API.
 */
final class JdkInternals {
  private final MethodHandles.Lookup trusted;

  /** The handles looked up so far, by name; empty for a member this JDK lacks. */
  private final Map<String, Optional<MethodHandle>> handles = new ConcurrentHashMap<>();

  JdkInternals(MethodHandles.Lookup trusted) {
    this.trusted = trusted;
  }

  /** What the thread was started with, or null. */
  Runnable target(Thread thread) {
    Object target = get(getter("java.lang.Thread", "target"), thread);
    return target instanceof Runnable ? (Runnable) target : null;
  }

  private static Object get(MethodHandle getter, Object owner) {
    try {
      return getter == null || owner == null ? null : getter.invoke(owner);
    } catch (Throwable e) {
      return null;
    }
  }

  /** Looks a member up; throws when it is not there. */
  private interface Finder {
    MethodHandle find() throws ReflectiveOperationException;
  }

  /** The handle named {@code name}, looked up on first use; null when absent. */
  private MethodHandle handle(String name, Finder finder) {
    return handles.computeIfAbsent(name, key -> {
      try {
        MethodHandle found = finder.find();
        return Optional.of(found.asType(found.type().erase()));
      } catch (ReflectiveOperationException | RuntimeException e) {
        return Optional.empty();
      }
    }).orElse(null);
  }

  /** A JDK class by name, loaded (not initialised); null when this runtime lacks it. */
  private static Class<?> type(String name) {
    try {
      return Class.forName(name, false, ClassLoader.getPlatformClassLoader());
    } catch (ClassNotFoundException | LinkageError e) {
      return null;
    }
  }

  private static Class<?> fieldType(Class<?> owner, String name) throws NoSuchFieldException {
    if (owner == null) {
      throw new NoSuchFieldException(name);
    }
    return owner.getDeclaredField(name).getType();
  }

  private MethodHandle getter(String owner, String field) {
    return handle(owner + "." + field, () -> {
      Class<?> type = type(owner);
      return trusted.findGetter(type, field, fieldType(type, field));
    });
  }
}
