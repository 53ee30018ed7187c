import com.ardenwick.tolbry.ServiceCommand;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.concurrent.atomic.AtomicLong;

/**
 * An H2 database in memory, open from Init to Exit: each command opens a
 * connection of its own, writes a row and sums the rows.
 */
public class H2Database {
  private static final String URL = "jdbc:h2:mem:redeploy";
  private Connection held;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() throws SQLException {
    held = DriverManager.getConnection(URL);
    try (Statement statement = held.createStatement()) {
      statement.execute("CREATE TABLE words (id BIGINT PRIMARY KEY, word VARCHAR(40))");
    }
    return true;
  }

  public boolean Command() throws SQLException {
    long id = next.incrementAndGet();
    try (Connection connection = DriverManager.getConnection(URL)) {
      try (PreparedStatement insert = connection.prepareStatement("INSERT INTO words VALUES (?, ?)")) {
        insert.setLong(1, id);
        insert.setString(2, "word-" + id);
        insert.executeUpdate();
      }
      try (PreparedStatement select =
              connection.prepareStatement("SELECT COUNT(*) FROM words WHERE id = ? AND word = ?")) {
        select.setLong(1, id);
        select.setString(2, "word-" + id);
        try (ResultSet row = select.executeQuery()) {
          if (!row.next() || row.getLong(1) != 1) {
            ServiceCommand.current().setError("row " + id + " is missing", 1, "");
            return false;
          }
        }
      }
    }
    return true;
  }

  public boolean Exit() throws SQLException {
    // SHUTDOWN closes the database and every connection to it.
    try (Statement statement = held.createStatement()) {
      statement.execute("SHUTDOWN");
    }
    held.close();
    return true;
  }
}
