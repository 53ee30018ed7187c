import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;

/**
 * The work of the logging services: numbered lines logged to a file, each
 * looked for in the file afterwards. Compiled into each of those services.
 */
final class LogLines {
  private final Path file;
  private final AtomicLong next = new AtomicLong();

  /** A log file at {@code path}, deleted first when it is there. */
  LogLines(String path) throws IOException {
    file = Paths.get(path);
    Files.deleteIfExists(file);
  }

  /** The file, for the appender. */
  String file() {
    return file.toString();
  }

  /**
   * The work of one command: logs the next line through {@code log} and
   * looks for it in the file, as the layout "%level %message%n" writes it at
   * level INFO. Sets the command's error when it is not there.
   *
   * @return true when the file has the line
   */
  boolean logAndFind(Consumer<String> log) throws IOException {
    String line = "command " + next.incrementAndGet();
    log.accept(line);
    if (Files.readAllLines(file, StandardCharsets.UTF_8).contains("INFO " + line)) {
      return true;
    }
    ServiceCommand.current().setError("\"INFO " + line + "\" is not in " + file, 1, "");
    return false;
  }
}
