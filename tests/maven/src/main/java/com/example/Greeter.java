package com.example;

import com.ardenwick.tolbry.Service;
import com.ardenwick.tolbry.ServiceCommand;

/** Greets the parameter NAME with an HTTP header, and refuses an empty one. */
public class Greeter implements Service {
  @Override
  public boolean Init() {
    return true;
  }

  @Override
  public boolean Command() {
    ServiceCommand cmd = ServiceCommand.current();
    String name = cmd.getParameter("NAME", "world");
    if (name.isEmpty()) {
      cmd.setError("NAME is empty", 1, "");
      return false;
    }
    cmd.addHttpHeader("X-Greeting", "Hello, " + name + " from " + cmd.getServiceName());
    return true;
  }

  @Override
  public boolean Exit() {
    return true;
  }
}
