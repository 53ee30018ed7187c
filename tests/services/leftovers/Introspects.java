import java.beans.BeanInfo;
import java.beans.Introspector;
import java.beans.PropertyDescriptor;
import java.io.ByteArrayOutputStream;
import java.io.ObjectOutputStream;
import java.util.ResourceBundle;

/**
 * Uses the JDK's caches on its own classes in Init: java.beans introspection of
 * a bean of its own (on the calling thread, or on a thread of a group of its
 * own), a resource bundle of its own, the serialisation of an object of its own
 * (as the parameter "use" says).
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
      case "beans-on-own-threads":
        // As a scheduler does: its threads, in a group of its own, have ended
        // when the service goes.
        ThreadGroup group = new ThreadGroup("introspecting");
        boolean[] found = new boolean[1];
        Thread worker =
            new Thread(
                group,
                () -> {
                  try {
                    found[0] = Introspector.getBeanInfo(Settings.class).getPropertyDescriptors().length > 0;
                  } catch (java.beans.IntrospectionException e) {
                    found[0] = false;
                  }
                });
        worker.start();
        worker.join();
        return found[0];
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
