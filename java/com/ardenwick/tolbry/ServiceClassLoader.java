package com.ardenwick.tolbry;

import java.io.IOException;
import java.net.URISyntaxException;
import java.net.URL;
import java.net.URLClassLoader;
import java.net.URLConnection;
import java.net.URLStreamHandler;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;
import java.util.Objects;

/**
 * The class loader that a service's classes are loaded through: one per service,
 * over the service's location (its directory or jar) and every jar beside it,
 * with the VM's system class loader as its parent. During the service's {@code
 * Init}, {@code Command}, {@code Exit} and {@code Render} it is the calling
 * thread's context class loader.
 *
 * <p>It prints as the service it serves, so that a log line or a debugger that
 * shows a class's loader says whose class it is:
 *
 * <pre>{@code
 * getClass().getClassLoader().toString()
 * // ServiceClassLoader[service "greeter", /srv/greeter/classes]
 * }</pre>
 *
 * <p>Resources inside its jars are read without the VM's cache of open jar files,
 * so that once the loader is closed none of the service's jars stays open, and a
 * redeployed jar is read afresh.
 *
 * <p>The host library makes one for each service and for each direct run; {@link
 * #open(String, Path, ClassLoader)} makes one as the library does, for a test kit
 * or a host of Java's own.
 */
public final class ServiceClassLoader extends URLClassLoader {
  /** Opens {@code jar:} URLs without the cache of open jar files. */
  private static final URLStreamHandler UNCACHED =
      new URLStreamHandler() {
        @Override
        protected URLConnection openConnection(URL url) throws IOException {
          @SuppressWarnings("deprecation")
          URLConnection connection = new URL(url.toExternalForm()).openConnection();
          connection.setUseCaches(false);
          return connection;
        }
      };

  // The location as a path: that of the first URL.
  private final String location;
  // The name of the service it serves, set when the host library admits the
  // service, before its Init; null for a direct run.
  private volatile String serviceName;
  // Whose figures the loader's code reads (ServiceStats) and adds its tasks
  // to (ServiceExecutors): set by the host library through JNI before any
  // class of the loader is loaded, and not changed after; 0 when none.
  long statsSlot;

  // The host library's constructor: urls[0] is the location.
  ServiceClassLoader(URL[] urls) {
    super(urls);
    location = urls.length > 0 ? pathOf(urls[0]) : "";
  }

  private ServiceClassLoader(String serviceName, URL[] urls, ClassLoader parent) {
    super(urls, parent);
    location = pathOf(urls[0]);
    this.serviceName = serviceName;
  }

  /**
   * Makes a loader over a service's location as the host library does: the
   * location first, then the files beside it whose names contain ".jar" (not those
   * whose names begin with "."), in the order of their names. The files beside a
   * directory are those in it, the files beside a jar those in its directory. So
   * put each service in a folder of its own: every jar of the folder is on its
   * class path.
   *
   * @param serviceName the service's name, for {@link #toString()} and {@link
   *     #getServiceName()}; null for none
   * @param location the service's directory or jar
   * @param parent the parent loader; the host library's is the VM's system class
   *     loader
   * @return the loader, to be closed by the caller
   * @throws IOException when the directory cannot be listed
   */
  public static ServiceClassLoader open(String serviceName, Path location, ClassLoader parent)
      throws IOException {
    Path where = location.toAbsolutePath();
    List<URL> urls = new ArrayList<>();
    urls.add(where.toUri().toURL());
    Path directory = Files.isDirectory(where) ? where : where.getParent();
    if (directory != null && Files.isDirectory(directory)) {
      List<String> jars = new ArrayList<>();
      try (DirectoryStream<Path> entries = Files.newDirectoryStream(directory)) {
        for (Path entry : entries) {
          String name = entry.getFileName().toString();
          if (name.contains(".jar") && !name.startsWith(".") && !Files.isDirectory(entry)) {
            jars.add(name);
          }
        }
      }
      Collections.sort(jars);
      for (String jar : jars) {
        urls.add(directory.resolve(jar).toUri().toURL());
      }
    }
    return new ServiceClassLoader(serviceName, urls.toArray(new URL[0]), parent);
  }

  /**
   * Returns the name of the service whose classes this loader loads.
   *
   * @return the name under which the host runs the service, such as "greeter";
   *     null for the loader of a direct run, which serves no service
   */
  public String getServiceName() {
    return serviceName;
  }

  /**
   * Returns the service's location: the directory or jar its class was loaded
   * from, as an absolute path (a directory without a "/" at its end).
   *
   * @return the location, such as "/srv/greeter/classes"
   */
  public String getLocation() {
    return location;
  }

  /**
   * Describes the loader by the service it serves and its location.
   *
   * @return {@code ServiceClassLoader[service "NAME", LOCATION]}, or {@code
   *     ServiceClassLoader[LOCATION]} for the loader of a direct run
   */
  @Override
  public String toString() {
    String name = serviceName;
    return "ServiceClassLoader[" + (name != null ? "service \"" + name + "\", " : "") + location
        + "]";
  }

  @Override
  public URL findResource(String name) {
    return uncached(super.findResource(name));
  }

  @Override
  public Enumeration<URL> findResources(String name) throws IOException {
    List<URL> found = new ArrayList<>();
    for (Enumeration<URL> urls = super.findResources(name); urls.hasMoreElements(); ) {
      found.add(uncached(urls.nextElement()));
    }
    return Collections.enumeration(found);
  }

  // Names the service that the loader serves; the host library calls it when it
  // admits the service.
  void serve(String name) {
    serviceName = Objects.requireNonNull(name);
  }

  // The location of a loader, "" for one that is no service's loader.
  static String locationOf(ClassLoader loader) {
    return loader instanceof ServiceClassLoader ? ((ServiceClassLoader) loader).location : "";
  }

  private static String pathOf(URL url) {
    if (!"file".equals(url.getProtocol())) {
      return url.toExternalForm();
    }
    try {
      return Path.of(url.toURI()).toString();
    } catch (URISyntaxException | IllegalArgumentException e) {
      return url.getPath();
    }
  }

  private static URL uncached(URL url) {
    if (url == null || !"jar".equals(url.getProtocol())) {
      return url;
    }
    try {
      @SuppressWarnings("deprecation")
      URL wrapped = new URL(null, url.toExternalForm(), UNCACHED);
      return wrapped;
    } catch (IOException e) {
      return url;
    }
  }
}
