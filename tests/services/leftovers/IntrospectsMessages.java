import java.util.ListResourceBundle;

/** A resource bundle of the service's own, as a class. */
public class IntrospectsMessages extends ListResourceBundle {
  @Override
  protected Object[][] getContents() {
    return new Object[][] {{"greeting", "hello"}};
  }
}
