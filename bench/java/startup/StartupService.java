import com.ardenwick.tolbry.ServiceCommand;

/** The service of the start-up cases: its command does {@link StartupWork}. */
public class StartupService {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    ServiceCommand command = ServiceCommand.current();
    return !StartupWork.run(command.getParameter("name")).isEmpty();
  }

  public boolean Exit() {
    return true;
  }
}
