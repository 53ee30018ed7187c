package tbserve;

import com.ardenwick.tolbry.ServiceCommand;
import com.ardenwick.tolbry.tbrend;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A service for the tests of tbhost serve. Render answers its four texts and its input, one a
 * line, as text/plain; with "fail" among the fields (the first text) it refuses with a reason,
 * with "throw" it throws, with "sleep=MS" it sleeps that long first; with "enter=FILE" it makes
 * that file as it begins, and with "hold=FILE" it then waits (30 s at most) until that file is
 * there, so that a test knows when its requests are inside the service and lets them go; with
 * "status=N" it sets the answer's status, with "header=NAME:VALUE" it adds a header. Command sets the error text
 * "command NAME" for the parameter "name", adds the header X-Echo, and fails when the parameter
 * "fail" is set.
 */
public class Echo {
  public boolean Init() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) throws Exception {
    String fields = r.getFirstText();
    for (String field : fields.split("&")) {
      if (field.startsWith("sleep=")) {
        Thread.sleep(Long.parseLong(field.substring(6)));
      } else if (field.startsWith("enter=")) {
        Files.createFile(Path.of(URLDecoder.decode(field.substring(6), StandardCharsets.UTF_8)));
      } else if (field.startsWith("status=")) {
        r.setStatus(Integer.parseInt(field.substring(7)));
      } else if (field.startsWith("header=")) {
        String header = URLDecoder.decode(field.substring(7), StandardCharsets.UTF_8);
        int colon = header.indexOf(':');
        r.addHeader(header.substring(0, colon), header.substring(colon + 1));
      } else if (field.startsWith("hold=")) {
        Path release = Path.of(URLDecoder.decode(field.substring(5), StandardCharsets.UTF_8));
        for (int i = 0; i < 3000 && !Files.exists(release); ++i) {
          Thread.sleep(10);
        }
      }
    }
    if (("&" + fields + "&").contains("&fail=")) {
      return r.refuse("refused as asked");
    }
    if (("&" + fields + "&").contains("&throw=")) {
      throw new IllegalStateException("thrown as asked");
    }
    r.setContentType("text/plain; charset=utf-8");
    r.setOutput("first=" + r.getFirstText() + "\nsecond=" + r.getSecondText() + "\nthird="
        + r.getThirdText() + "\nfourth=" + r.getFourthText() + "\ninput="
        + new String(r.getInput(), StandardCharsets.UTF_8) + "\n");
    return true;
  }

  public boolean Command() {
    ServiceCommand call = ServiceCommand.current();
    call.setError("command " + call.getParameter("name") + " body " + call.getParameter("TB_HTTP_BODY"), 0, "");
    call.addHttpHeader("X-Echo", call.getParameter("name"));
    return !call.parameterExists("fail");
  }
}
