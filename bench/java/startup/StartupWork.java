import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The work of the first command of the start-up cases, which the plain Java
 * program does in its main method: words counted in a map, sorted, and
 * written out.
 */
public final class StartupWork {
  private StartupWork() {}

  /** The words of a greeting for {@code name}, counted, in their order. */
  public static String run(String name) {
    Map<String, Integer> counts = new HashMap<>();
    for (String word : ("hello " + name + " hello world").split(" ")) {
      Integer seen = counts.get(word);
      counts.put(word, seen == null ? 1 : seen + 1);
    }
    List<String> words = new ArrayList<>(counts.keySet());
    Collections.sort(words);
    StringBuilder text = new StringBuilder(name).append(':');
    for (String word : words) {
      text.append(' ').append(word).append('=').append(counts.get(word));
    }
    return text.toString();
  }
}
