package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Test;

/** The status and headers that a render sets of the host's answer, as tbrend keeps them. */
public class RenderAnswerTest {
  private static tbrend request() {
    return new tbrend(new byte[0], "", "", "", "");
  }

  @Test
  public void keepsTheLastStatusAndEveryHeaderInOrder() {
    tbrend r = request();
    assertEquals(0, r.getStatus());
    assertTrue(r.getHeaders().isEmpty());
    r.setStatus(100);
    r.setStatus(599);
    r.addHeader("X-A", "1");
    r.addHeader("Set-Cookie", "a=b; Path=/");
    r.addHeader("X-A", "");
    r.addHeader("x-b!#$%&'*+-.^_`|~", "caf\u00e9\tbar");
    assertEquals(599, r.getStatus());
    assertEquals(List.of("X-A: 1", "Set-Cookie: a=b; Path=/", "X-A: ",
        "x-b!#$%&'*+-.^_`|~: caf\u00e9\tbar"), r.getHeaders());
    assertThrows(UnsupportedOperationException.class, () -> r.getHeaders().add("X: y"));
  }

  @Test
  public void refusesAStatusOutsideHttpsRange() {
    for (int status : new int[] {0, 99, 600, -200, Integer.MAX_VALUE}) {
      tbrend r = request();
      r.setStatus(200);
      IllegalArgumentException e =
          assertThrows(IllegalArgumentException.class, () -> r.setStatus(status));
      assertTrue(e.getMessage(), e.getMessage().contains(Integer.toString(status)));
      assertEquals("a refused status changes nothing", 200, r.getStatus());
    }
  }

  private record Bad(String name, String value, String says) {}

  @Test
  public void refusesHeadersThatWouldBreakTheAnswer() {
    List<Bad> cases = List.of(
        new Bad(null, "x", "needs a name"),
        new Bad("", "x", "needs a name"),
        new Bad("Two Words", "x", "is no HTTP token: it holds ' '"),
        new Bad("X:Y", "x", "holds ':'"),
        new Bad("X\r\nY", "x", "holds U+000D"),
        new Bad("Caf\u00e9", "x", "holds U+00E9"),
        new Bad("Content-Type", "text/html", "sets Content-Type itself"),
        new Bad("content-length", "3", "sets content-length itself"),
        new Bad("X-A", null, "needs a value"),
        new Bad("X-A", "1\r\nX-Injected: 2", "line break"),
        new Bad("X-A", "1\n", "line break"),
        new Bad("X-A", "a\0b", "NUL"));
    for (Bad c : cases) {
      tbrend r = request();
      IllegalArgumentException e = assertThrows(c.toString(), IllegalArgumentException.class,
          () -> r.addHeader(c.name(), c.value()));
      assertTrue(c + ": " + e.getMessage(), e.getMessage().contains(c.says()));
      assertTrue(c.toString(), r.getHeaders().isEmpty());
    }
  }
}
