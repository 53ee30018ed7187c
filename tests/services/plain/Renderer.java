import com.ardenwick.tolbry.tbrend;

/** A renderer whose behaviour the first text chooses. */
public class Renderer {
  public boolean Init() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) {
    switch (r.getFirstText()) {
      case "echo":
        r.setOutput(r.getInput());
        r.setContentType(r.getSecondText());
        return true;
      case "texts":
        r.setOutput(
            String.join("|", r.getFirstText(), r.getSecondText(), r.getThirdText(), r.getFourthText())
                + "|" + r.getInput().length);
        r.setContentType("text/plain");
        return true;
      case "units":
        StringBuilder units = new StringBuilder();
        for (char c : r.getSecondText().toCharArray()) units.append(Integer.toHexString(c)).append(' ');
        r.setOutput(units.toString().trim());
        r.setContentType("t\u00e9xt/\ud83d\ude00");
        return true;
      case "context":
        boolean own = Thread.currentThread().getContextClassLoader() == Renderer.class.getClassLoader();
        r.setOutput("context=" + own);
        return true;
      case "refuse":
        return r.refuse("refused: " + r.getThirdText());
      case "refuse-null":
        r.Reason = null;
        return false;
      case "no-output":
        r.setOutput((byte[]) null);
        r.setContentType("text/none");
        return true;
      case "empty-output":
        r.setOutput(new byte[0]);
        return true;
      case "no-type":
        r.ContentType = null;
        r.setOutput("x");
        return true;
      default:
        throw new IllegalArgumentException("unknown render " + r.getFirstText());
    }
  }
}
