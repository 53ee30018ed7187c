package examples;

/**
 * One way of transforming a word, found by {@link java.util.ServiceLoader} through
 * the file META-INF/services/examples.Transform of the service's jar.
 */
public interface Transform {
  /** Returns the transform's name, as the service reports it. */
  String name();

  /** Returns the word transformed. */
  String apply(String word);
}
