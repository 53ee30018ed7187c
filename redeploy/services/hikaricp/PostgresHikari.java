import com.ardenwick.tolbry.ServiceCommand;
import com.zaxxer.hikari.HikariConfig;
import com.zaxxer.hikari.HikariDataSource;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A table in PostgreSQL through a HikariCP pool: each command writes a row and
 * reads it back. Parameters: url (JDBC), user, table.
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
      statement.execute("CREATE TABLE IF NOT EXISTS " + table + " (id bigint PRIMARY KEY, word text)");
      statement.execute("TRUNCATE " + table);
    }
    return true;
  }

  public boolean Command() throws SQLException {
    long id = next.incrementAndGet();
    String word = "word-" + id;
    String read = null;
    try (Connection connection = pool.getConnection()) {
      try (PreparedStatement insert =
          connection.prepareStatement("INSERT INTO " + table + " VALUES (?, ?)")) {
        insert.setLong(1, id);
        insert.setString(2, word);
        insert.executeUpdate();
      }
      try (PreparedStatement select =
          connection.prepareStatement("SELECT word FROM " + table + " WHERE id = ?")) {
        select.setLong(1, id);
        try (ResultSet row = select.executeQuery()) {
          if (row.next()) {
            read = row.getString(1);
          }
        }
      }
    }
    if (!word.equals(read)) {
      ServiceCommand.current().setError("row " + id + " reads back as " + read, 1, "");
      return false;
    }
    return true;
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
