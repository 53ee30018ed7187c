import com.ardenwick.tolbry.tbrend;

/** A renderer whose behaviour the first text chooses. */
public class Renderer {
  private static tbrend kept;  // the request of the render "keep"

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
      case "answer":
        r.setStatus(404);
        r.setStatus(201);
        r.addHeader("X-One", "1");
        r.addHeader("Set-Cookie", "a=b; HttpOnly");
        r.addHeader("X-One", "\u00e9t\u00e9");
        r.setOutput("made");
        return true;
      case "answer-refuse":
        r.setStatus(409);
        r.addHeader("X-Why", "taken");
        return r.refuse("taken already");
      case "answer-throw":
        r.setStatus(202);
        r.addHeader("X-Lost", "1");
        throw new IllegalStateException("thrown after the answer was set");
      case "keep":
        kept = r;
        r.setOutput("kept");
        return true;
      case "strays":
        // None of these is this render's request: the host sees none of them.
        tbrend made = new tbrend(new byte[0], "", "", "", "");
        made.setStatus(418);
        made.addHeader("X-Own", "1");
        if (kept != null) {
          kept.setStatus(410);
          kept.addHeader("X-Kept", "1");
        }
        Thread other = new Thread(() -> {
          r.setStatus(503);
          r.addHeader("X-Other-Thread", "1");
        });
        other.start();
        try {
          other.join();
        } catch (InterruptedException e) {
          throw new IllegalStateException(e);
        }
        r.setOutput(made.getStatus() + " " + made.getHeaders() + " " + r.getStatus() + " "
            + r.getHeaders());
        return true;
      default:
        throw new IllegalArgumentException("unknown render " + r.getFirstText());
    }
  }
}
