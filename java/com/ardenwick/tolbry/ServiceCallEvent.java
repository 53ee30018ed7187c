package com.ardenwick.tolbry;

import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Event;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;

/**
 * The flight-recorder event of one call of the host library into a service: a
 * command ({@code Init}, {@code Command}, {@code Exit}), a render or a direct
 * run, with its duration and thread. The host library makes these events itself,
 * and only while a recording takes them: loading an event class costs the VM
 * much while its flight recorder is not running, so nothing here is touched
 * before it is. Not part of the service API.
 */
@Name("tbjava.ServiceCall")
@Label("Service Call")
@Category("tbjava")
@Description("A call of the host library into a Java service")
@StackTrace(false)
final class ServiceCallEvent extends Event {
  @Label("Service")
  @Description("The service's name; empty for a direct run")
  String service;

  @Label("Class")
  @Description("The service's class, or the class of a direct run")
  String className;

  @Label("Method")
  @Description("Init, Command, Exit, Render, or the method of a direct run")
  String method;

  @Label("Result")
  @Description("ok, returned false, threw, not found, method missing or failed")
  String result;

  // The recording loses its own record of a thread that the library attaches
  // for one call only and detaches again (its event thread shows as N/A).
  @Label("Thread")
  @Description("The name of the calling thread (tbjava-host-ID for a host thread)")
  String threadName;

  private ServiceCallEvent() {}

  /**
   * Tells whether a recording takes the events now.
   *
   * @return true when events of this type are enabled
   */
  static boolean enabled() {
    return new ServiceCallEvent().isEnabled();
  }

  /**
   * Begins the event of a call.
   *
   * @return the event, timed from now; null when no recording takes it
   */
  static ServiceCallEvent start() {
    ServiceCallEvent event = new ServiceCallEvent();
    if (!event.isEnabled()) {
      return null;
    }
    event.begin();
    return event;
  }

  /**
   * Ends the event of a call and commits it when the recording's settings keep
   * it.
   *
   * @param event what {@link #start()} returned
   * @param service the service's name
   * @param className its class
   * @param method the method called
   * @param result how the call ended
   */
  static void finish(
      ServiceCallEvent event, String service, String className, String method, String result) {
    event.end();
    if (event.shouldCommit()) {
      event.service = service;
      event.className = className;
      event.method = method;
      event.result = result;
      event.threadName = Thread.currentThread().getName();
      event.commit();
    }
  }
}
