package tbslow;

import java.sql.Connection;
import java.sql.Driver;
import java.sql.DriverPropertyInfo;
import java.sql.SQLFeatureNotSupportedException;
import java.util.Properties;
import java.util.logging.Logger;

/**
 * A JDBC driver of the VM's class path whose initialisation takes as long as a
 * test wants: its static initialiser waits until the system property
 * {@code tbtest.slowDriver.release} is set (30 seconds at most), then sets
 * {@code tbtest.slowDriver.done}. The driver manager initialises it when it
 * loads the drivers of the class path. It accepts no URL.
 */
public final class SlowDriver implements Driver {
  static {
    long end = System.nanoTime() + 30_000_000_000L;
    while (System.getProperty("tbtest.slowDriver.release") == null && System.nanoTime() < end) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        break;
      }
    }
    System.setProperty("tbtest.slowDriver.done", "true");
  }

  @Override
  public Connection connect(String url, Properties info) {
    return null;
  }

  @Override
  public boolean acceptsURL(String url) {
    return false;
  }

  @Override
  public DriverPropertyInfo[] getPropertyInfo(String url, Properties info) {
    return new DriverPropertyInfo[0];
  }

  @Override
  public int getMajorVersion() {
    return 1;
  }

  @Override
  public int getMinorVersion() {
    return 0;
  }

  @Override
  public boolean jdbcCompliant() {
    return false;
  }

  @Override
  public Logger getParentLogger() throws SQLFeatureNotSupportedException {
    throw new SQLFeatureNotSupportedException();
  }
}
