import com.ardenwick.tolbry.ServiceCommand;
import java.io.IOException;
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
  private LogLines lines;

  public boolean Init() throws IOException {
    lines = new LogLines(ServiceCommand.current().getParameter("file"));
    ConfigurationBuilder<BuiltConfiguration> builder = ConfigurationBuilderFactory.newConfigurationBuilder();
    builder.setConfigurationName("redeploy-log4j2");
    builder.add(
        builder
            .newAppender("file", "File")
            .addAttribute("fileName", lines.file())
            .add(builder.newLayout("PatternLayout").addAttribute("pattern", "%level %m%n")));
    builder.add(builder.newRootLogger(Level.INFO).add(builder.newAppenderRef("file")));
    context = Configurator.initialize(builder.build());
    logger = context.getLogger("redeploy");
    return true;
  }

  public boolean Command() throws IOException {
    return lines.logAndFind(logger::info);
  }

  public boolean Exit() {
    // Stops the appenders, which closes the file.
    Configurator.shutdown(context);
    return true;
  }
}
