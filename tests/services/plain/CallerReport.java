import com.ardenwick.tolbry.tbcmd;
import com.ardenwick.tolbry.tbrend;

/**
 * Tells how the library called it: the class of the frame below its Command
 * (through the host's SetError) or its Render (as the content type), whether
 * its own loader was the thread's context class loader, and which instance
 * ran: "CALLER true|false ID". It uses only the classes tbcmd and tbrend.
 */
public class CallerReport {
  public boolean Init() {
    return true;
  }

  public boolean Command() {
    tbcmd.Int_SetError(tbcmd.Int_GetCommandHandle(), describe(), 0, "");
    return true;
  }

  public boolean Render(tbrend request) {
    request.ContentType = describe();
    return true;
  }

  public boolean Exit() {
    return true;
  }

  // Frame 0 is this method, 1 the service method, 2 what called that.
  private String describe() {
    StackTraceElement caller = new Throwable().getStackTrace()[2];
    boolean own = Thread.currentThread().getContextClassLoader() == CallerReport.class.getClassLoader();
    return caller.getClassName() + " " + own + " " + System.identityHashCode(this);
  }
}
