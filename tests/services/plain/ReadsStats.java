import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.ServiceStats;

/** Each command reports the service's own figures as its error text. */
public class ReadsStats {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceStats stats = ServiceStats.current();
    ServiceCommand.current().setError(
        "active=" + stats.isActive() + " name=" + stats.name() + " begun=" + stats.begun()
            + " succeeded=" + stats.succeeded() + " failed=" + stats.failed()
            + " returnedFalse=" + stats.failed(ServiceStats.Failure.RETURNED_FALSE)
            + " inFlight=" + stats.inFlight()
            + " timed=" + (stats.maxNanos() > 0 && stats.maxNanos() <= stats.totalNanos()),
        0, "");
    return !ServiceCommand.current().parameterExists("refuse");
  }

  public boolean Exit() {
    return true;
  }
}
