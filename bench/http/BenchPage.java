package bench;

/**
 * The page that every server of the HTTP comparison answers: about 1 KiB of HTML with one
 * parameter echoed, the same bytes from each.
 */
public final class BenchPage {
  private static final String FILLER =
      "<p>This page is the same for each server of the comparison: a title, one echoed parameter"
          + " and a few paragraphs of text, about one kibibyte in all, so that what is measured is"
          + " the path of a request through the server rather than the making of a large page.</p>\n"
          + "<ul><li>one</li><li>two</li><li>three</li><li>four</li><li>five</li><li>six</li>"
          + "<li>seven</li><li>eight</li></ul>\n"
          + "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor"
          + " incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud"
          + " exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.</p>\n";

  private BenchPage() {}

  /** The page for the value of the parameter "name" ("" when absent). */
  public static String page(String name) {
    StringBuilder html = new StringBuilder(1200);
    html.append("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Bench</title>")
        .append("</head>\n<body>\n<h1>Hello, ");
    for (int i = 0; i < name.length(); i++) {
      char c = name.charAt(i);
      switch (c) {
        case '<': html.append("&lt;"); break;
        case '>': html.append("&gt;"); break;
        case '&': html.append("&amp;"); break;
        case '"': html.append("&quot;"); break;
        default: html.append(c);
      }
    }
    return html.append("!</h1>\n").append(FILLER).append("</body></html>\n").toString();
  }

  /** The value of "name" in a query or form text, percent-decoded; "" when absent. */
  public static String nameOf(String query) {
    if (query == null) {
      return "";
    }
    for (String pair : query.split("&")) {
      if (pair.startsWith("name=")) {
        return java.net.URLDecoder.decode(pair.substring(5), java.nio.charset.StandardCharsets.UTF_8);
      }
    }
    return "";
  }
}
