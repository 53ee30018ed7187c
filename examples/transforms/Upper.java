package examples;

import java.util.Locale;

/** A {@link Transform}: the word in upper case. */
public class Upper implements Transform {
  public Upper() {}

  @Override
  public String name() {
    return "upper";
  }

  @Override
  public String apply(String word) {
    return word.toUpperCase(Locale.ROOT);
  }
}
