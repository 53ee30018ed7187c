import java.io.Serializable;

/** A bean of the service's own. */
public class Settings implements Serializable {
  private static final long serialVersionUID = 1L;
  private String name = "";

  public String getName() {
    return name;
  }

  public void setName(String name) {
    this.name = name;
  }
}
