import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.logging.log4j.Level;
import org.apache.logging.log4j.Logger;
import org.apache.logging.log4j.core.LoggerContext;
import org.apache.logging.log4j.core.config.Configurator;
import org.apache.logging.log4j.core.config.builder.api.ConfigurationBuilder;
import org.apache.logging.log4j.core.config.builder.api.ConfigurationBuilderFactory;
import org.apache.logging.log4j.core.config.builder.impl.BuiltConfiguration;

/**
 * Log4j 2 with a file appender, configured in Init and shut down in Exit: each
 * command logs a line and finds it in the file. Parameter: file, the log file.
 * Its log4j2.component.properties turns Log4j's own shutdown hook off, as
 * Log4j asks of applications whose container stops the logging itself.
 */
public class Log4j2Logging {
  private LoggerContext context;
  private Logger logger;
  private Path file;
  private final AtomicLong next = new AtomicLong();

  public boolean Init() throws IOException {
    file = Paths.get(ServiceCommand.current().getParameter("file"));
    Files.deleteIfExists(file);
    ConfigurationBuilder<BuiltConfiguration> builder = ConfigurationBuilderFactory.newConfigurationBuilder();
    builder.setConfigurationName("redeploy-log4j2");
    builder.add(
        builder
            .newAppender("file", "File")
            .addAttribute("fileName", file.toString())
            .add(builder.newLayout("PatternLayout").addAttribute("pattern", "%level %m%n")));
    builder.add(builder.newRootLogger(Level.INFO).add(builder.newAppenderRef("file")));
    context = Configurator.initialize(builder.build());
    logger = context.getLogger("redeploy");
    return true;
  }

  public boolean Command() throws IOException {
    String line = "INFO command " + next.incrementAndGet();
    logger.info(line.substring(5));
    if (!Files.readAllLines(file, StandardCharsets.UTF_8).contains(line)) {
      ServiceCommand.current().setError("\"" + line + "\" is not in " + file, 1, "");
      return false;
    }
    return true;
  }

  public boolean Exit() {
    // Stops the appenders, which closes the file.
    Configurator.shutdown(context);
    return true;
  }
}
