package com.ardenwick.tolbry;

import java.sql.Driver;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.ServiceConfigurationError;
import java.util.ServiceLoader;

/**
 * The JDBC drivers of one service. The host library defines this class anew in
 * each service's own class loader: the driver manager lets only code that can see
 * a driver's class deregister it, and code of the service's loader can. Not part
 * of the service API.
 */
final class ServiceDrivers {
  private ServiceDrivers() {}

  /**
   * Loads, and so registers, the drivers that the service's own jars declare in
   * {@code META-INF/services/java.sql.Driver}.
   *
   * @return the number of drivers loaded
   */
  static int load() {
    ClassLoader own = ServiceDrivers.class.getClassLoader();
    int loaded = 0;
    for (ServiceLoader.Provider<Driver> provider :
        (Iterable<ServiceLoader.Provider<Driver>>)
            ServiceLoader.load(Driver.class, own).stream()::iterator) {
      try {
        if (provider.type().getClassLoader() != own) {
          continue;
        }
        Driver driver = provider.get();
        if (!registered(driver.getClass())) {
          DriverManager.registerDriver(driver);
        }
        loaded++;
      } catch (ServiceConfigurationError | SQLException e) {
        // A driver that cannot be loaded is the service's to report.
      }
    }
    return loaded;
  }

  /**
   * Deregisters every driver registered from the service's loader.
   *
   * @return the class names of the drivers that stay registered
   */
  static String[] unload() {
    ClassLoader own = ServiceDrivers.class.getClassLoader();
    for (Driver driver : Collections.list(DriverManager.getDrivers())) {
      if (driver.getClass().getClassLoader() == own) {
        try {
          DriverManager.deregisterDriver(driver);
        } catch (SQLException | SecurityException e) {
          // Reported below as left registered.
        }
      }
    }
    List<String> left = new ArrayList<>();
    for (Driver driver : Collections.list(DriverManager.getDrivers())) {
      if (driver.getClass().getClassLoader() == own) {
        left.add(driver.getClass().getName());
      }
    }
    return left.toArray(new String[0]);
  }

  private static boolean registered(Class<?> type) {
    for (Driver driver : Collections.list(DriverManager.getDrivers())) {
      if (driver.getClass() == type) {
        return true;
      }
    }
    return false;
  }
}
