import com.ardenwick.tolbry.ServiceCommand;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;

/**
 * A table in an SQLite file through sqlite-jdbc (a JNI library): each command
 * writes a row and reads it back. Parameter: file, the database file.
 */
public class SqliteJdbc {
  private Connection connection;
  private long next;

  public boolean Init() throws SQLException {
    connection = DriverManager.getConnection("jdbc:sqlite:" + ServiceCommand.current().getParameter("file"));
    try (Statement statement = connection.createStatement()) {
      statement.execute("CREATE TABLE IF NOT EXISTS words (id INTEGER PRIMARY KEY, word TEXT)");
      statement.execute("DELETE FROM words");
    }
    return true;
  }

  // One connection serves every command, one at a time.
  public synchronized boolean Command() throws SQLException {
    long id = ++next;
    String word = "word-" + id;
    try (PreparedStatement insert = connection.prepareStatement("INSERT INTO words VALUES (?, ?)")) {
      insert.setLong(1, id);
      insert.setString(2, word);
      insert.executeUpdate();
    }
    String read = null;
    try (PreparedStatement select = connection.prepareStatement("SELECT word FROM words WHERE id = ?")) {
      select.setLong(1, id);
      try (ResultSet row = select.executeQuery()) {
        if (row.next()) {
          read = row.getString(1);
        }
      }
    }
    if (!word.equals(read)) {
      ServiceCommand.current().setError("row " + id + " reads back as " + read, 1, "");
      return false;
    }
    return true;
  }

  public synchronized boolean Exit() throws SQLException {
    connection.close();
    return true;
  }
}
