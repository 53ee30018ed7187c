package com.ardenwick.tolbry;

import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.net.URLConnection;
import java.net.URLStreamHandler;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Enumeration;
import java.util.List;

/**
 * The class loader the host library gives each service: a {@link URLClassLoader}
 * whose resources inside jars are read without the VM's cache of open jar files,
 * so that once the loader is closed none of the service's jars stays open, and a
 * redeployed jar is read afresh. Made by the host library only.
 */
final class ServiceClassLoader extends URLClassLoader {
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

  /**
   * Whose figures the loader's code reads ({@link ServiceStats}) and adds its tasks
   * to ({@link ServiceExecutors}): set by the host library through JNI before any
   * class of the loader is loaded, and not changed after; 0 when none.
   */
  long statsSlot;

  ServiceClassLoader(URL[] urls) {
    super(urls);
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
