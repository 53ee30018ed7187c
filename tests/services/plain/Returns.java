import com.ardenwick.tolbry.ServiceInterface;

/** Instance methods returning what their name says; main returns the parameter "code". */
public class Returns {
  public int main() {
    return Integer.parseInt(ServiceInterface.current().getParameter("code"));
  }

  public int zero() {
    return 0;
  }

  public int one() {
    return 1;
  }

  public int minusOne() {
    return -1;
  }

  public boolean yes() {
    return true;
  }

  public boolean no() {
    return false;
  }

  public static int init() {
    return 0;
  }
}
