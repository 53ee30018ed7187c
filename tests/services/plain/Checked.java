import com.ardenwick.tolbry.Renderer;
import com.ardenwick.tolbry.Service;
import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.tbrend;

/**
 * A service that implements the optional interfaces: it answers with what the
 * Java API tells it about itself, as error texts of code 0.
 */
public class Checked implements Service, Renderer {
  @Override
  public boolean Init() {
    return Command();
  }

  @Override
  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();
    cmd.setError("name " + cmd.getServiceName(), 0, "");
    cmd.setError("location " + cmd.getLocation(), 0, "");
    cmd.setError("loader " + Checked.class.getClassLoader(), 0, "");
    cmd.setError("count " + cmd.getInt("count", -1) + " big " + cmd.getLong("big", -1)
        + " flag " + cmd.getBoolean("flag", false), 0, "");
    return true;
  }

  @Override
  public boolean Exit() {
    return true;
  }

  @Override
  public boolean Render(tbrend request) {
    request.setOutput("rendered " + request.getFirstText());
    return true;
  }
}
