import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.concurrent.atomic.AtomicLong;

/**
 * An H2 database in memory, open from Init to Exit: each command opens a
 * connection of its own, writes a row and reads it back.
 */
public class H2Database {
  private static final String URL = "jdbc:h2:mem:redeploy";
  private Connection held;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() throws SQLException {
    // The database lives while a connection to it is open.
    held = DriverManager.getConnection(URL);
    try (Statement statement = held.createStatement()) {
      statement.execute(WordTable.create("words"));
    }
    return true;
  }

  public boolean Command() throws SQLException {
    try (Connection connection = DriverManager.getConnection(URL)) {
      return WordTable.writeAndRead(connection, "words", next.incrementAndGet());
    }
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
