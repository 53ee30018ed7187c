import java.net.InetAddress;
import java.net.ServerSocket;

/** Listens on a socket from Init, and keeps itself, with the socket, reachable from outside. */
public class LeavesSocketOpen {
  private ServerSocket listening;

  public boolean Init() throws Exception {
    listening = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
    com.ardenwick.tolbry.ServiceCommand.current().setError(Integer.toString(listening.getLocalPort()), 0, "");
    tbtest.Probe.keep(this);
    return true;
  }

  public boolean Exit() {
    return true;
  }
}
