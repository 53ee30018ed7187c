package examples;

/** A {@link Transform}: the word backwards. */
public class Reversed implements Transform {
  public Reversed() {}

  @Override
  public String name() {
    return "reversed";
  }

  @Override
  public String apply(String word) {
    return new StringBuilder(word).reverse().toString();
  }
}
