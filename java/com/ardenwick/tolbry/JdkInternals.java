package com.ardenwick.tolbry;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.security.ProtectionDomain;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The members of JDK classes, private or in packages that the JDK's modules do
 * not export, that the housekeeping reads or resets, reached through the VM's
 * trusted lookup, which the host library hands over. Each member is looked up
 * when it is first needed (a lookup costs the VM generated code, which the start
 * should not pay for) and remembered; one that this JDK lacks is remembered as
 * absent, and the work that needs it is left out. Looking a member up initialises
 * no class; a static field is read only once its class is initialised.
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

  /**
   * What the thread was started with, or null: a field of the thread itself
   * (JDK 17), or of the holder of its fields (the JDKs with virtual threads).
   */
  Runnable target(Thread thread) {
    MethodHandle own = getter("java.lang.Thread", "target");
    Object target = own != null
        ? get(own, thread)
        : get(getter("java.lang.Thread$FieldHolder", "task"), get(getter("java.lang.Thread", "holder"), thread));
    return target instanceof Runnable ? (Runnable) target : null;
  }

  /**
   * Whether code of {@code loader}'s classes (or of loaders below it) made the
   * thread: the VM gives a new thread the access-control context of the stack
   * that makes it, with the protection domain of each class on that stack down
   * to the nearest privileged block, and the JDK makes its own threads in such
   * blocks. False when it cannot be told, as on the JDKs whose threads keep no
   * such context (JDK 25 has none).
   */
  boolean madeBy(Thread thread, ClassLoader loader) {
    Object domains = get(getter("java.security.AccessControlContext", "context"), accessContext(thread));
    if (domains instanceof ProtectionDomain[]) {
      for (ProtectionDomain domain : (ProtectionDomain[]) domains) {
        if (domain != null && ServiceHousekeeping.within(domain.getClassLoader(), loader)) {
          return true;
        }
      }
    }
    return false;
  }

  private Object accessContext(Thread thread) {
    return get(getter("java.lang.Thread", "inheritedAccessControlContext"), thread);
  }

  /**
   * Takes the domains of {@code loader}'s classes out of the thread's inherited
   * access-control context, which otherwise keeps the loader reachable.
   *
   * @return whether there were any
   */
  boolean forgetDomains(Thread thread, ClassLoader loader) {
    Object kept = withoutDomains(accessContext(thread), loader);
    return kept != null && set(setter("java.lang.Thread", "inheritedAccessControlContext"), thread, kept);
  }

  /**
   * An access-control context like {@code context} without the domains of
   * {@code loader}'s classes; null when it has none of them (or is none).
   */
  Object withoutDomains(Object context, ClassLoader loader) {
    Object found = context == null ? null : get(getter("java.security.AccessControlContext", "context"), context);
    MethodHandle make =
        handle("new AccessControlContext", () -> trusted.findConstructor(type("java.security.AccessControlContext"),
            MethodType.methodType(void.class, ProtectionDomain[].class)));
    if (!(found instanceof ProtectionDomain[]) || make == null) {
      return null;
    }
    ProtectionDomain[] domains = (ProtectionDomain[]) found;
    List<ProtectionDomain> kept = new ArrayList<>();
    for (ProtectionDomain domain : domains) {
      if (domain == null || !ServiceHousekeeping.within(domain.getClassLoader(), loader)) {
        kept.add(domain);
      }
    }
    try {
      return kept.size() == domains.length ? null : make.invoke(kept.toArray(new ProtectionDomain[0]));
    } catch (Throwable e) {
      return null;
    }
  }

  /** Whether {@code runnable} is a worker of the ThreadPoolExecutor {@code pool}. */
  boolean worksFor(Runnable runnable, Object pool) {
    return pool != null && runnable != null
        && runnable.getClass().getName().equals("java.util.concurrent.ThreadPoolExecutor$Worker")
        && get(getter("java.util.concurrent.ThreadPoolExecutor$Worker", "this$0"), runnable) == pool;
  }

  /** The process reaper's pool once its class is initialised, else null. */
  Object reaperPoolIfMade() {
    return initialized("java.lang.ProcessHandleImpl")
        ? call(staticGetter("java.lang.ProcessHandleImpl", "processReaperExecutor"))
        : null;
  }

  /** The thread of the preferences' sync timer once that timer exists, else null. */
  Thread prefsTimerThread() {
    if (!initialized("java.util.prefs.FileSystemPreferences")) {
      return null;
    }
    Object timer = call(staticGetter("java.util.prefs.FileSystemPreferences", "syncTimer"));
    Object thread = timer == null ? null : get(getter("java.util.Timer", "thread"), timer);
    return thread instanceof Thread ? (Thread) thread : null;
  }

  /**
   * Empties java.beans' caches of introspection results, of every thread group
   * (also of one whose threads have all ended, which java.beans forgets only
   * once the group is collected), and com.sun.beans' caches of classes, methods
   * and constructors, once java.beans was used.
   *
   * @return whether java.beans was used
   */
  boolean flushBeans() {
    if (!initialized("java.beans.ThreadGroupContext")) {
      return false;
    }
    // The contexts by thread group: a weak map, whose table is walked here.
    Object contexts = call(staticGetter("java.beans.ThreadGroupContext", "contexts"));
    Object table = get(getter("java.beans.WeakIdentityMap", "table"), contexts);
    MethodHandle next = getter("java.beans.WeakIdentityMap$Entry", "next");
    MethodHandle value = getter("java.beans.WeakIdentityMap$Entry", "value");
    MethodHandle clear = virtual("java.beans.ThreadGroupContext", "clearBeanInfoCache", void.class);
    if (table instanceof Object[] && clear != null) {
      for (Object first : (Object[]) table) {
        for (Object entry = first; entry != null; entry = get(next, entry)) {
          Object context = get(value, entry);
          try {
            if (context != null) {
              clear.invoke(context);
            }
          } catch (Throwable e) {
            // The next context's cache still goes.
          }
        }
      }
    }
    call(handle("ClassInfo.clear", () -> trusted.findStatic(
        type("com.sun.beans.introspect.ClassInfo"), "clear", MethodType.methodType(void.class))));
    MethodHandle clearCache = virtual("com.sun.beans.util.Cache", "clear", void.class);
    for (String finder : new String[] {"com.sun.beans.finder.MethodFinder", "com.sun.beans.finder.ConstructorFinder"}) {
      Object cache = initialized(finder) ? call(staticGetter(finder, "CACHE")) : null;
      if (cache != null && clearCache != null) {
        try {
          clearCache.invoke(cache);
        } catch (Throwable e) {
          // The other cache still goes.
        }
      }
    }
    return true;
  }

  /** The AWT application contexts made so far. */
  Set<?> appContexts() {
    Object contexts = initialized("sun.awt.AppContext")
        ? call(handle("AppContext.getAppContexts", () -> trusted.findStatic(
            type("sun.awt.AppContext"), "getAppContexts", MethodType.methodType(Set.class))))
        : null;
    return contexts instanceof Set ? (Set<?>) contexts : Set.of();
  }

  ClassLoader appContextLoader(Object context) {
    Object loader = get(getter("sun.awt.AppContext", "contextClassLoader"), context);
    return loader instanceof ClassLoader ? (ClassLoader) loader : null;
  }

  void setAppContextLoader(Object context, ClassLoader loader) {
    set(setter("sun.awt.AppContext", "contextClassLoader"), context, loader);
  }

  /** The event queues of an AWT application context: its own and those pushed on it. */
  List<Object> eventQueues(Object context) {
    List<Object> queues = new ArrayList<>();
    MethodHandle lookUp = virtual("sun.awt.AppContext", "get", Object.class, Object.class);
    Object key = call(staticGetter("sun.awt.AppContext", "EVENT_QUEUE_KEY"));
    try {
      Object queue = lookUp == null || key == null ? null : lookUp.invoke(context, key);
      MethodHandle next = getter("java.awt.EventQueue", "nextQueue");
      for (; queue != null && queues.size() < 100; queue = get(next, queue)) {
        queues.add(queue);
      }
    } catch (Throwable e) {
      // The queues found so far.
    }
    return queues;
  }

  ClassLoader eventQueueLoader(Object queue) {
    Object loader = get(getter("java.awt.EventQueue", "classLoader"), queue);
    return loader instanceof ClassLoader ? (ClassLoader) loader : null;
  }

  void setEventQueueLoader(Object queue, ClassLoader loader) {
    set(setter("java.awt.EventQueue", "classLoader"), queue, loader);
  }

  /**
   * ObjectStreamClass's caches on a JDK that keeps them in maps keyed by weak
   * references to classes; none on one that keeps them with the classes.
   */
  List<Map<?, ?>> streamClassMaps() {
    List<Map<?, ?>> maps = new ArrayList<>();
    if (initialized("java.io.ObjectStreamClass$Caches")) {
      for (String field : new String[] {"localDescs", "reflectors"}) {
        Object cache = call(staticGetter("java.io.ObjectStreamClass$Caches", field));
        if (cache instanceof Map) {
          maps.add((Map<?, ?>) cache);
        }
      }
    }
    return maps;
  }

  /** ImageIO's registry of providers once ImageIO was used, else null. */
  Object imageIORegistry() {
    return initialized("javax.imageio.ImageIO") ? call(staticGetter("javax.imageio.ImageIO", "theRegistry")) : null;
  }

  /**
   * The access-control contexts that an ImageIO registry noted for its providers
   * when they were registered, by category: each is taken from the stack of
   * whoever registered them, which may be a service's. Live maps; none when
   * this JDK keeps no such maps.
   */
  List<Map<Object, Object>> imageIOContexts(Object registry) {
    List<Map<Object, Object>> maps = new ArrayList<>();
    Object categories = get(getter("javax.imageio.spi.ServiceRegistry", "categoryMap"), registry);
    if (categories instanceof Map) {
      for (Object subRegistry : ((Map<?, ?>) categories).values()) {
        Object contexts = get(getter("javax.imageio.spi.SubRegistry", "accMap"), subRegistry);
        if (contexts instanceof Map) {
          @SuppressWarnings("unchecked")
          Map<Object, Object> map = (Map<Object, Object>) contexts;
          maps.add(map);
        }
      }
    }
    return maps;
  }

  /** Whether the JDK's class {@code name} exists and is initialised; initialises nothing. */
  boolean initialized(String name) {
    Class<?> type = type(name);
    MethodHandle check = handle("Unsafe.shouldBeInitialized", () -> {
      Class<?> unsafe = type("jdk.internal.misc.Unsafe");
      MethodHandle get = trusted.findStatic(unsafe, "getUnsafe", MethodType.methodType(unsafe));
      try {
        return trusted.findVirtual(unsafe, "shouldBeInitialized", MethodType.methodType(boolean.class, Class.class))
            .bindTo(get.invoke());
      } catch (ReflectiveOperationException | RuntimeException e) {
        throw e;
      } catch (Throwable e) {
        throw new IllegalStateException(e);
      }
    });
    try {
      return type != null && check != null && !(boolean) check.invoke(type);
    } catch (Throwable e) {
      return false;
    }
  }

  private static Object get(MethodHandle getter, Object owner) {
    try {
      return getter == null || owner == null ? null : getter.invoke(owner);
    } catch (Throwable e) {
      return null;
    }
  }

  private static boolean set(MethodHandle setter, Object owner, Object value) {
    try {
      if (setter != null) {
        setter.invoke(owner, value);
        return true;
      }
    } catch (Throwable e) {
      // Left as it was.
    }
    return false;
  }

  private static Object call(MethodHandle handle) {
    try {
      return handle == null ? null : handle.invoke();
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

  private MethodHandle setter(String owner, String field) {
    return handle(owner + "." + field + "=", () -> {
      Class<?> type = type(owner);
      return trusted.findSetter(type, field, fieldType(type, field));
    });
  }

  private MethodHandle staticGetter(String owner, String field) {
    return handle("static " + owner + "." + field, () -> {
      Class<?> type = type(owner);
      return trusted.findStaticGetter(type, field, fieldType(type, field));
    });
  }

  private MethodHandle virtual(String owner, String name, Class<?> result, Class<?>... parameters) {
    return handle(owner + "." + name + "()", () -> {
      Class<?> type = type(owner);
      if (type == null) {
        throw new ClassNotFoundException(owner);
      }
      return trusted.findVirtual(type, name, MethodType.methodType(result, parameters));
    });
  }
}
