package examples;

import com.ardenwick.tolbry.tbrend;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * A renderer for the web: an HTML page with a form that asks for a name, and a greeting for the
 * name sent. Served by {@code tbhost serve}, whose renders hand in the request's query and form
 * fields as the first text (as a form sends them, {@code name=Ada&lang=fr}), the path after
 * {@code /render/HelloPage} as the second and the method as the third.
 *
 * <p>Try it:
 *
 * <pre>
 * mkdir -p site &amp;&amp; cp build/examples/hellopage.jar site/examples.HelloPage.jar
 * build/host/tbhost serve site
 * curl 'http://127.0.0.1:8080/render/HelloPage?name=Ada'
 * </pre>
 */
public class HelloPage {
  /** What the page says before the name. */
  static final String GREETING = "Hello";

  public HelloPage() {}

  public boolean Init() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) {
    Map<String, String> fields = fields(r.getFirstText());
    String name = fields.getOrDefault("name", "").strip();
    if (name.length() > 200) {
      return r.refuse("The name is longer than 200 characters");
    }
    r.setContentType("text/html; charset=utf-8");
    r.setOutput(page(name, r.getThirdText()));
    return true;
  }

  /** The fields of a form-encoded text; the last one of a name wins. */
  static Map<String, String> fields(String text) {
    Map<String, String> fields = new LinkedHashMap<>();
    for (String pair : text.split("&")) {
      if (pair.isEmpty()) {
        continue;
      }
      int equals = pair.indexOf('=');
      String key = equals < 0 ? pair : pair.substring(0, equals);
      String value = equals < 0 ? "" : pair.substring(equals + 1);
      fields.put(decode(key), decode(value));
    }
    return fields;
  }

  private static String decode(String text) {
    try {
      return URLDecoder.decode(text, StandardCharsets.UTF_8);
    } catch (IllegalArgumentException e) {
      return text;
    }
  }

  static String page(String name, String method) {
    StringBuilder html = new StringBuilder();
    html.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
        .append("<title>Hello page</title>\n</head>\n<body>\n");
    if (name.isEmpty()) {
      html.append("<h1 id=\"greeting\">Who are you?</h1>\n");
    } else {
      html.append("<h1 id=\"greeting\">").append(GREETING).append(", ").append(escape(name))
          .append("!</h1>\n");
    }
    html.append("<form method=\"post\" action=\"/render/HelloPage\">\n")
        .append("<label for=\"name\">Your name</label>\n")
        .append("<input id=\"name\" name=\"name\" value=\"").append(escape(name)).append("\">\n")
        .append("<button type=\"submit\">Greet me</button>\n</form>\n")
        .append("<p id=\"served\">Rendered in Java for a ").append(escape(method))
        .append(" request.</p>\n</body>\n</html>\n");
    return html.toString();
  }

  static String escape(String text) {
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        .replace("\"", "&quot;");
  }
}
