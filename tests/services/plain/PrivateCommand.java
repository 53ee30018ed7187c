import com.ardenwick.tolbry.tbcmd;

/**
 * A service whose Command is private, which the library reaches through JNI
 * all the same: it tells, as CallerReport does, the class of the frame below
 * it and whether its loader was the thread's context class loader.
 */
public class PrivateCommand {
  public boolean Init() {
    return true;
  }

  private boolean Command() {
    StackTraceElement caller = new Throwable().getStackTrace()[1];
    boolean own =
        Thread.currentThread().getContextClassLoader() == PrivateCommand.class.getClassLoader();
    tbcmd.Int_SetError(tbcmd.Int_GetCommandHandle(), caller.getClassName() + " " + own, 0, "");
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
