package examples;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.ardenwick.tolbry.tbrend;
import com.ardenwick.tolbry.testing.TestHost;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.Test;

/**
 * Unit tests of the CsvTable renderer: a test builds the render request (tbrend)
 * itself, runs Render through TestHost as the host would, and reads the output,
 * content type or reason back from the request. Run by `make test`
 * (ExampleCsvTable).
 */
public class CsvTableTest {
  private static tbrend request(String csv, String title) {
    return new tbrend(csv.getBytes(StandardCharsets.UTF_8), title, "", "", "");
  }

  // The rows of the table body of a rendered page, one string each.
  private static List<String> rows(String html, String section) {
    String body = html.substring(html.indexOf("<" + section + ">\n") + section.length() + 3,
                                 html.indexOf("</" + section + ">"));
    return List.of(body.split("\n"));
  }

  @Test
  public void rendersAnHtmlTable() {
    tbrend r = request("City,Country\n\"Paris, 75\",France\r\n\nOslo\n", "Cities & towns");
    assertTrue(new TestHost().runRender(new CsvTable(), r));
    assertEquals("text/html; charset=utf-8", r.getContentType());
    String html = r.getOutputText();
    assertTrue(html, html.contains("<title>Cities &amp; towns</title>"));
    assertTrue(html, html.contains("<caption>Cities &amp; towns</caption>"));
    assertEquals(List.of("<tr><th>City</th><th>Country</th></tr>"), rows(html, "thead"));
    // Quoted commas stay in their field, blank lines are skipped, short rows padded.
    assertEquals(List.of(
        "<tr><td>Paris, 75</td><td>France</td></tr>",
        "<tr><td>Oslo</td><td></td></tr>"), rows(html, "tbody"));
  }

  @Test
  public void escapesFieldsAndKeepsQuotesInside() {
    tbrend r = request("a\n\"say \"\"<hi>\"\"\"\n", "");
    assertTrue(new TestHost().runRender(new CsvTable(), r));
    String html = r.getOutputText();
    assertTrue(html, html.contains("<title>Table</title>"));  // no title given
    assertEquals(List.of("<tr><td>say &quot;&lt;hi&gt;&quot;</td></tr>"), rows(html, "tbody"));
  }

  @Test
  public void refusesWhatIsNoCsv() {
    record Refusal(String input, String reason) {}
    List<Refusal> cases = List.of(
        new Refusal("", "The input is empty: expected CSV text"),
        new Refusal(" \n\t\n", "The input is empty: expected CSV text"),
        new Refusal("a,b\n\"open,c\nd\n",
            "The input is not valid CSV: the quoted field that begins on line 2 is not closed"));
    for (Refusal c : cases) {
      tbrend r = request(c.input(), "");
      assertFalse(c.input(), new TestHost().runRender(new CsvTable(), r));
      assertEquals(c.input(), c.reason(), r.getReason());
      assertNull(c.input(), r.getOutputText());
    }
  }
}
