import ch.qos.logback.classic.LoggerContext;
import ch.qos.logback.classic.encoder.PatternLayoutEncoder;
import ch.qos.logback.classic.spi.ILoggingEvent;
import ch.qos.logback.core.FileAppender;
import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicLong;
import org.slf4j.Logger;
import org.slf4j.LoggerFactory;

/**
 * SLF4J over Logback with a file appender, configured in Init and stopped in
 * Exit: each command logs a line through SLF4J and finds it in the file.
 * Parameter: file, the log file.
 */
public class LogbackLogging {
  private LoggerContext context;
  private Logger logger;
  private Path file;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() throws IOException {
    file = Paths.get(ServiceCommand.current().getParameter("file"));
    Files.deleteIfExists(file);
    context = (LoggerContext) LoggerFactory.getILoggerFactory();
    context.reset();
    PatternLayoutEncoder encoder = new PatternLayoutEncoder();
    encoder.setContext(context);
    encoder.setPattern("%level %msg%n");
    encoder.start();
    FileAppender<ILoggingEvent> appender = new FileAppender<>();
    appender.setContext(context);
    appender.setName("file");
    appender.setFile(file.toString());
    appender.setEncoder(encoder);
    appender.start();
    ch.qos.logback.classic.Logger root = context.getLogger(Logger.ROOT_LOGGER_NAME);
    root.setLevel(ch.qos.logback.classic.Level.INFO);
    root.addAppender(appender);
    logger = LoggerFactory.getLogger("redeploy");
    return true;
  }

  public boolean Command() throws IOException {
    long number = next.incrementAndGet();
    logger.info("command {}", number);
    String line = "INFO command " + number;
    if (!Files.readAllLines(file, StandardCharsets.UTF_8).contains(line)) {
      ServiceCommand.current().setError("\"" + line + "\" is not in " + file, 1, "");
      return false;
    }
    return true;
  }

  public boolean Exit() {
    // Stops the appenders (the file is closed) and Logback's own threads.
    context.stop();
    return true;
  }
}
