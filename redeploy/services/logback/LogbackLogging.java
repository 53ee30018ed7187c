import ch.qos.logback.classic.Level;
import ch.qos.logback.classic.LoggerContext;
import ch.qos.logback.classic.encoder.PatternLayoutEncoder;
import ch.qos.logback.classic.spi.ILoggingEvent;
import ch.qos.logback.core.FileAppender;
import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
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
  private LogLines lines;

  public boolean Init() throws IOException {
    lines = new LogLines(ServiceCommand.current().getParameter("file"));
    context = (LoggerContext) LoggerFactory.getILoggerFactory();
    context.reset();
    PatternLayoutEncoder encoder = new PatternLayoutEncoder();
    encoder.setContext(context);
    encoder.setPattern("%level %msg%n");
    encoder.start();
    FileAppender<ILoggingEvent> appender = new FileAppender<>();
    appender.setContext(context);
    appender.setName("file");
    appender.setFile(lines.file());
    appender.setEncoder(encoder);
    appender.start();
    ch.qos.logback.classic.Logger root = context.getLogger(Logger.ROOT_LOGGER_NAME);
    root.setLevel(Level.INFO);
    root.addAppender(appender);
    logger = LoggerFactory.getLogger("redeploy");
    return true;
  }

  public boolean Command() throws IOException {
    return lines.logAndFind(logger::info);
  }

  public boolean Exit() {
    // Stops the appenders (the file is closed) and Logback's own threads.
    context.stop();
    return true;
  }
}
