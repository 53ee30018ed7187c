import com.ardenwick.tolbry.ServiceCommand;
import com.zaxxer.hikari.HikariConfig;
import com.zaxxer.hikari.HikariDataSource;
import java.sql.Connection;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A table in PostgreSQL through a HikariCP pool of its own: each command takes
 * a connection from the pool, writes a row and reads it back. Parameters: url
 * (JDBC), user, table.
 */
public class PostgresHikari {
  private HikariDataSource pool;
  private String table;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() throws SQLException {
    ServiceCommand call = ServiceCommand.current();
    table = call.getParameter("table");
    HikariConfig config = new HikariConfig();
    config.setJdbcUrl(call.getParameter("url"));
    config.setUsername(call.getParameter("user"));
    config.setMaximumPoolSize(4);
    config.setPoolName("redeploy-hikari");
    pool = new HikariDataSource(config);
    try (Connection connection = pool.getConnection();
        Statement statement = connection.createStatement()) {
      statement.execute(WordTable.create(table));
      statement.execute("TRUNCATE " + table);
    }
    return true;
  }

  public boolean Command() throws SQLException {
    try (Connection connection = pool.getConnection()) {
      return WordTable.writeAndRead(connection, table, next.incrementAndGet());
    }
  }

  public boolean Exit() throws SQLException {
    try (Connection connection = pool.getConnection();
        Statement statement = connection.createStatement()) {
      statement.execute("DROP TABLE " + table);
    }
    pool.close();
    return true;
  }
}
