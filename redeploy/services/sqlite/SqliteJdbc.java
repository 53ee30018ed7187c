import com.ardenwick.tolbry.ServiceCommand;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.SQLException;
import java.sql.Statement;

/**
 * A table in an SQLite file through sqlite-jdbc (a JNI library), on one
 * connection from Init to Exit: each command writes a row and reads it back.
 * Parameter: file, the database file.
 */
public class SqliteJdbc {
  private Connection connection;
  private long next;

  public boolean Init() throws SQLException {
    connection = DriverManager.getConnection("jdbc:sqlite:" + ServiceCommand.current().getParameter("file"));
    try (Statement statement = connection.createStatement()) {
      statement.execute(WordTable.create("words"));
      statement.execute("DELETE FROM words");
    }
    return true;
  }

  // The connection serves one command at a time.
  public synchronized boolean Command() throws SQLException {
    return WordTable.writeAndRead(connection, "words", ++next);
  }

  public synchronized boolean Exit() throws SQLException {
    connection.close();
    return true;
  }
}
