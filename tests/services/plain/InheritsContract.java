/**
 * Has its methods from a superclass and an interface too, and a lambda: its
 * Init overrides the superclass's, its Command is a default method, and the
 * superclass's exit is a misspelt Exit.
 */
public class InheritsContract extends ContractBase implements ContractDefaults {
  private final Runnable task = () -> {};

  @Override
  public boolean Init() {
    task.run();
    return true;
  }
}

class ContractBase {
  public boolean Init() {
    return false;
  }

  public boolean exit() {
    return true;
  }

  static int count(String text) {
    return text.length();
  }
}

interface ContractDefaults {
  default boolean Command() {
    return true;
  }
}
