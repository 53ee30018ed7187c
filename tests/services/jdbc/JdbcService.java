import com.ardenwick.tolbry.ServiceCommand;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.SQLException;

/** Connects through the driver manager in Init and in every command. */
public class JdbcService {
  public boolean Init() {
    return connect("init");
  }

  public boolean Command() {
    return connect("command");
  }

  public boolean Exit() {
    return true;
  }

  private static boolean connect(String what) {
    try (Connection connection = DriverManager.getConnection("jdbc:tbtest:" + what)) {
      ServiceCommand.current().setError("connected " + connection.getCatalog(), 0, "");
      return true;
    } catch (SQLException e) {
      ServiceCommand.current().setError(e.getMessage(), 0, "");
      return false;
    }
  }
}
