import com.ardenwick.tolbry.ServiceCommand;
import java.sql.Connection;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;

/**
 * The work of the JDBC services: a table of numbered words, each written and
 * read back. Compiled into each of those services, so that every service's
 * loader has a copy of its own.
 */
final class WordTable {
  private WordTable() {}

  /** The CREATE TABLE statement of the table {@code table}. */
  static String create(String table) {
    return "CREATE TABLE IF NOT EXISTS " + table + " (id BIGINT PRIMARY KEY, word VARCHAR(40))";
  }

  /**
   * The work of one command: writes the word of {@code id} into {@code
   * table} and reads it back. Sets the command's error when it reads back
   * otherwise.
   *
   * @return true when it reads back as written
   */
  static boolean writeAndRead(Connection connection, String table, long id) throws SQLException {
    String word = "word-" + id;
    try (PreparedStatement insert = connection.prepareStatement("INSERT INTO " + table + " VALUES (?, ?)")) {
      insert.setLong(1, id);
      insert.setString(2, word);
      insert.executeUpdate();
    }
    try (PreparedStatement select = connection.prepareStatement("SELECT word FROM " + table + " WHERE id = ?")) {
      select.setLong(1, id);
      try (ResultSet row = select.executeQuery()) {
        String read = row.next() ? row.getString(1) : null;
        if (word.equals(read)) {
          return true;
        }
        ServiceCommand.current().setError("row " + id + " reads back as " + read, 1, "");
        return false;
      }
    }
  }
}
