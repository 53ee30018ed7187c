package tbjdbc;

import java.lang.reflect.Proxy;
import java.sql.Connection;
import java.sql.Driver;
import java.sql.DriverManager;
import java.sql.DriverPropertyInfo;
import java.sql.SQLException;
import java.sql.SQLFeatureNotSupportedException;
import java.util.Properties;
import java.util.logging.Logger;

/**
 * A JDBC driver for jdbc:tbtest: URLs that registers itself when its class is
 * initialised, as real drivers do. Its connections name their URL as catalog.
 */
public final class TestDriver implements Driver {
  static {
    try {
      DriverManager.registerDriver(new TestDriver());
    } catch (SQLException e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  @Override
  public Connection connect(String url, Properties info) {
    if (!acceptsURL(url)) return null;
    return (Connection)
        Proxy.newProxyInstance(
            TestDriver.class.getClassLoader(),
            new Class<?>[] {Connection.class},
            (proxy, method, args) -> {
              switch (method.getName()) {
                case "getCatalog":
                  return url;
                case "close":
                  return null;
                case "isClosed":
                  return false;
                default:
                  throw new UnsupportedOperationException(method.getName());
              }
            });
  }

  @Override
  public boolean acceptsURL(String url) {
    return url != null && url.startsWith("jdbc:tbtest:");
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
