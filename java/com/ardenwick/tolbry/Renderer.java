package com.ardenwick.tolbry;

/**
 * The render method that the host library calls on a service, for the compiler to
 * check: a service class that implements this interface and misspells {@code
 * Render}, or gives it another signature, does not compile.
 *
 * <pre>{@code
 * public class Upper implements Service, Renderer {
 *   ...
 *   @Override public boolean Render(tbrend r) {
 *     if (r.getInput().length == 0) {
 *       return r.refuse("nothing to render");
 *     }
 *     r.setContentType("text/plain; charset=utf-8");
 *     r.setOutput(r.getInputText().toUpperCase(Locale.ROOT));
 *     return true;
 *   }
 * }
 * }</pre>
 *
 * <p>Implementing it is optional: the library finds an instance method {@code
 * boolean Render(tbrend)} on any service class. Only a service that the host has
 * started ({@link Service#Init()}) renders.
 */
public interface Renderer {
  /**
   * Renders one request: reads its input bytes and four texts, and sets its output
   * and content type, or refuses it with a reason. See {@link tbrend} for what the
   * texts are. A render runs outside any host command: {@link ServiceCommand#current()}
   * is inactive there, and renders may run on several threads at once.
   *
   * @param request the request, made by the host library for this render only
   * @return true when the service rendered: the host gets the output and content
   *     type; false when it refused: the host gets {@link tbrend#getReason()}. An
   *     exception counts as a refusal with the reason "Exception occured in Render
   *     method".
   */
  boolean Render(tbrend request);
}
