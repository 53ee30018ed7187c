import java.beans.BeanInfo;
import java.beans.Introspector;
import java.beans.PropertyDescriptor;
import java.io.ByteArrayOutputStream;
import java.io.ObjectOutputStream;
import java.util.ResourceBundle;

/**
 * Uses the JDK's caches on its own classes in Init: java.beans introspection of
 * a bean of its own, a resource bundle of its own, the serialisation of an
 * object of its own (as the parameter "use" says).
 */
public class Introspects {
  public boolean Init() throws Exception {
    String use = com.ardenwick.tolbry.ServiceCommand.current().getParameter("use");
    switch (use) {
      case "beans":
        BeanInfo info = Introspector.getBeanInfo(Settings.class);
        Settings settings = new Settings();
        for (PropertyDescriptor property : info.getPropertyDescriptors()) {
          if (property.getWriteMethod() != null) {
            property.getWriteMethod().invoke(settings, "set");
          }
        }
        return "set".equals(settings.getName());
      case "bundle":
        return "hello".equals(ResourceBundle.getBundle("IntrospectsMessages").getString("greeting"));
      case "serialization":
        try (ObjectOutputStream out = new ObjectOutputStream(new ByteArrayOutputStream())) {
          out.writeObject(new Settings());
        }
        return true;
      default:
        throw new IllegalArgumentException("no cache " + use);
    }
  }

  public boolean Exit() {
    return true;
  }
}
