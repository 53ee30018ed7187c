import com.ardenwick.tolbry.ServiceCommand;

/** Starts well, then fails each way its parameters ask for. */
public class Faulty {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    if (call.parameterExists("throw")) {
      throw new IllegalStateException("asked to throw", new IllegalArgumentException("the cause"));
    }
    return !call.parameterExists("refuse");
  }

  public boolean Exit() {
    if (ServiceCommand.current().parameterExists("throw")) {
      throw new UnsupportedOperationException("exit refused");
    }
    return !ServiceCommand.current().parameterExists("refuse");
  }
}
