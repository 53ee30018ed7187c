package examples;

import com.ardenwick.tolbry.tbrend;
import java.util.ArrayList;
import java.util.List;

/**
 * A renderer: it turns CSV text into an HTML table. The first row gives the
 * column headings; fields may be quoted ("a, b"), with "" standing for a quote
 * inside them. The renderer's first text, when not empty, is the table's title.
 *
 * <p>A service becomes a renderer by having an instance method
 * {@code boolean Render(tbrend r)}: it reads the input and the texts from the
 * request, sets the output and its content type and returns true, or returns
 * {@code r.refuse(reason)}. A render runs outside any host command, so
 * everything it needs comes with the request. Renders may run on several host
 * threads at once: this class keeps no state between them.
 *
 * <p>Try it with tbhost:
 *
 * <pre>
 * tbhost render build/examples/csvtable/examples.CsvTable --in build/examples/sample.csv
 * </pre>
 */
public class CsvTable {
  public CsvTable() {}

  public boolean Init() {
    return true;
  }

  public boolean Exit() {
    return true;
  }

  public boolean Render(tbrend r) {
    String text = r.getInputText();
    if (text.isBlank()) {
      return r.refuse("The input is empty: expected CSV text");
    }
    List<List<String>> rows;
    try {
      rows = parse(text);
    } catch (IllegalArgumentException e) {
      return r.refuse("The input is not valid CSV: " + e.getMessage());
    }
    String title = r.getFirstText().isEmpty() ? "Table" : r.getFirstText();
    r.setContentType("text/html; charset=utf-8");
    r.setOutput(html(title, rows));
    return true;
  }

  // Rows of fields; blank lines are skipped.
  static List<List<String>> parse(String text) {
    List<List<String>> rows = new ArrayList<>();
    List<String> row = new ArrayList<>();
    StringBuilder field = new StringBuilder();
    boolean quoted = false;
    boolean fieldStarted = false;
    int line = 1;
    int quoteLine = 0;  // where the open quoted field began
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (quoted) {
        if (c == '"' && i + 1 < text.length() && text.charAt(i + 1) == '"') {
          field.append('"');
          i++;
        } else if (c == '"') {
          quoted = false;
        } else {
          if (c == '\n') line++;
          field.append(c);
        }
      } else if (c == '"' && field.length() == 0) {
        quoted = true;
        quoteLine = line;
        fieldStarted = true;
      } else if (c == ',') {
        row.add(field.toString());
        field.setLength(0);
        fieldStarted = true;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && i + 1 < text.length() && text.charAt(i + 1) == '\n') i++;
        endRow(rows, row, field, fieldStarted);
        row = new ArrayList<>();
        fieldStarted = false;
        line++;
      } else {
        field.append(c);
        fieldStarted = true;
      }
    }
    if (quoted) {
      throw new IllegalArgumentException(
          "the quoted field that begins on line " + quoteLine + " is not closed");
    }
    endRow(rows, row, field, fieldStarted);
    return rows;
  }

  private static void endRow(
      List<List<String>> rows, List<String> row, StringBuilder field, boolean fieldStarted) {
    if (fieldStarted || !row.isEmpty()) {
      row.add(field.toString());
      rows.add(row);
    }
    field.setLength(0);
  }

  static String html(String title, List<List<String>> rows) {
    int columns = 0;
    for (List<String> row : rows) {
      columns = Math.max(columns, row.size());
    }
    StringBuilder out = new StringBuilder();
    out.append("<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>")
        .append(escape(title))
        .append("</title></head>\n<body>\n<table>\n<caption>")
        .append(escape(title))
        .append("</caption>\n<thead>\n");
    appendRow(out, rows.get(0), columns, "th");
    out.append("</thead>\n<tbody>\n");
    for (List<String> row : rows.subList(1, rows.size())) {
      appendRow(out, row, columns, "td");
    }
    out.append("</tbody>\n</table>\n</body>\n</html>\n");
    return out.toString();
  }

  // One table row; short rows get empty cells.
  private static void appendRow(StringBuilder out, List<String> row, int columns, String cell) {
    out.append("<tr>");
    for (int i = 0; i < columns; i++) {
      out.append('<').append(cell).append('>');
      out.append(escape(i < row.size() ? row.get(i) : ""));
      out.append("</").append(cell).append('>');
    }
    out.append("</tr>\n");
  }

  static String escape(String text) {
    StringBuilder out = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      switch (c) {
        case '&' -> out.append("&amp;");
        case '<' -> out.append("&lt;");
        case '>' -> out.append("&gt;");
        case '"' -> out.append("&quot;");
        default -> out.append(c);
      }
    }
    return out.toString();
  }
}
