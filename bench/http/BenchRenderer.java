package bench;

import com.ardenwick.tolbry.tbrend;

/** The comparison's page as a service for tbhost serve. */
public class BenchRenderer {
  public boolean Init() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) {
    r.setContentType("text/html; charset=utf-8");
    r.setOutput(BenchPage.page(BenchPage.nameOf(r.getFirstText())));
    return true;
  }
}
