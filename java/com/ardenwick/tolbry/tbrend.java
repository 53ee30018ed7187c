package com.ardenwick.tolbry;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * One render request: the input bytes and four texts that the host's renderer
 * hands in, and the output, content type or refusal reason that the service's
 * {@code Render} method hands back.
 *
 * <pre>{@code
 * public boolean Render(tbrend r) {
 *   if (r.getInput().length == 0) {
 *     return r.refuse("empty input");
 *   }
 *   r.setContentType("text/plain; charset=utf-8");
 *   r.setOutput(r.getInputText().strip());
 *   return true;
 * }
 * }</pre>
 *
 * <p><b>The four texts.</b> Beside the input bytes the host hands in four texts,
 * first to fourth, whose meaning the host and the service agree on between them:
 * the library passes them through in their order and gives them none of its own.
 * A service documents what it reads from each, as a method documents its
 * parameters; for instance a table renderer might take a caption as the first
 * text, a style sheet's name as the second, the input's character set as the third
 * and the input's file name as the fourth. tbhost passes its options {@code
 * --text1} to {@code --text4}; the example {@code CsvTable} takes the first as the
 * title of its page:
 *
 * <pre>{@code
 * String title = r.getFirstText().isEmpty() ? "Table" : r.getFirstText();
 * }</pre>
 *
 * <p><b>Status and headers.</b> For a host that answers over HTTP the render can
 * also choose the answer's status and add headers, on success or with a refusal:
 *
 * <pre>{@code
 * if (page == null) {
 *   r.setStatus(404);
 *   return r.refuse("no page " + r.getSecondText());
 * }
 * r.addHeader("Cache-Control", "max-age=60");
 * }</pre>
 *
 * <p>The host reads them once the render returned (C++ hosts with {@code
 * TbGetRenderResponse}); a render that sets neither costs nothing more. Only what
 * the rendering thread sets on the render's own object during {@code Render}
 * reaches the host: an object that the service makes itself (to hand to another
 * renderer), one kept from an earlier render, or a call from another thread
 * keeps what it set to itself. A render that throws gives the host neither.
 * Hosts that do not answer over HTTP ignore them.
 *
 * <p>The host library creates one object per render, on the rendering thread, and
 * reads it back once {@code Render} returns: {@link #ContentType} and
 * {@link #GetOutputBuffer()} when it returned true, {@link #Reason} when it
 * returned false. The object is not meant to be shared between threads or kept
 * beyond the render. A render normally runs outside any host command, so
 * {@link ServiceCommand#current()} is inactive there; everything the render needs
 * comes with this object.
 *
 * <p>A unit test builds a request with the public constructor, hands it to
 * {@code Render} (or to {@link
 * com.ardenwick.tolbry.testing.TestHost#runRender(Object, tbrend)}) and reads back
 * {@link #getOutputText()} or {@link #GetOutputBuffer()}, {@link #getContentType()}
 * and {@link #getReason()}.
 */
public class tbrend {
  private static final byte[] NO_INPUT = new byte[0];

  /** Why the render was refused; read by the host when {@code Render} returns false. */
  public String Reason;

  /** Content type of the output; read by the host when {@code Render} returns true. */
  public String ContentType;

  private final byte[] input;
  private final String first;
  private final String second;
  private final String third;
  private final String fourth;
  private byte[] output;
  private int status;
  private List<String> headers;

  // The host library's natives are not bound: this VM runs without it.
  private static volatile boolean unbound;

  /**
   * Creates a render request. The array is kept, not copied; a null array or text
   * is kept as an empty one.
   *
   * @param input the input bytes
   * @param first the first text
   * @param second the second text
   * @param third the third text
   * @param fourth the fourth text
   */
  public tbrend(byte[] input, String first, String second, String third, String fourth) {
    this.input = input != null ? input : NO_INPUT;
    this.first = first != null ? first : "";
    this.second = second != null ? second : "";
    this.third = third != null ? third : "";
    this.fourth = fourth != null ? fourth : "";
  }

  /**
   * Returns the output, as the host library reads it once {@code Render} returned
   * true: the bytes that it copies into the host's output buffer.
   *
   * @return the output bytes as last set with {@link #setOutput(byte[])} or {@link
   *     #setOutput(String)}; null for no output, which the host gets as no output
   *     buffer at all (an empty array gives an empty one)
   */
  public byte[] GetOutputBuffer() {
    return output;
  }

  /**
   * Returns the output decoded as UTF-8, as a test reads it back.
   *
   * @return the output text as last set; malformed bytes become the replacement
   *     character; null for no output
   */
  public String getOutputText() {
    return output != null ? new String(output, StandardCharsets.UTF_8) : null;
  }

  /**
   * Returns the input bytes that the host hands in to be rendered (a document, a
   * CSV file, an image: whatever the service renders): the request's own array,
   * not a copy.
   *
   * @return the input, empty when the host gave none; never null
   */
  public byte[] getInput() {
    return input;
  }

  /**
   * Returns the input decoded as UTF-8.
   *
   * @return the input text; malformed bytes become the replacement character
   */
  public String getInputText() {
    return new String(input, StandardCharsets.UTF_8);
  }

  /**
   * Returns the first of the four texts that the host hands in with the input (see
   * the class description for what the texts are).
   *
   * @return the first text, "" when the host gave none; never null
   */
  public String getFirstText() {
    return first;
  }

  /**
   * Returns the second of the four texts that the host hands in with the input.
   *
   * @return the second text, "" when the host gave none; never null
   */
  public String getSecondText() {
    return second;
  }

  /**
   * Returns the third of the four texts that the host hands in with the input.
   *
   * @return the third text, "" when the host gave none; never null
   */
  public String getThirdText() {
    return third;
  }

  /**
   * Returns the fourth of the four texts that the host hands in with the input.
   *
   * @return the fourth text, "" when the host gave none; never null
   */
  public String getFourthText() {
    return fourth;
  }

  /**
   * Sets the output. The array is kept, not copied: do not change it afterwards.
   *
   * @param bytes the output, or null for no output
   */
  public void setOutput(byte[] bytes) {
    output = bytes;
  }

  /**
   * Sets the output to a text encoded as UTF-8.
   *
   * @param text the output, or null for no output
   */
  public void setOutput(String text) {
    output = text != null ? text.getBytes(StandardCharsets.UTF_8) : null;
  }

  /**
   * Sets the content type of the output, the media type that the host hands on
   * with it (as an HTTP host sends it in its Content-Type header); same as
   * assigning {@link #ContentType}.
   *
   * @param contentType the content type, such as "text/html; charset=utf-8", or
   *     null to leave the host's unset
   */
  public void setContentType(String contentType) {
    ContentType = contentType;
  }

  /**
   * Returns the content type of the output.
   *
   * @return the content type, or null when none is set
   */
  public String getContentType() {
    return ContentType;
  }

  /**
   * Sets the status of the host's answer, as an HTTP host sends it: 200 or 201 with
   * the output, or a status such as 404 or 409 with a refusal. A later call
   * replaces it.
   *
   * @param status an HTTP status, from 100 to 599
   * @throws IllegalArgumentException for a status outside that range
   */
  public void setStatus(int status) {
    if (status < 100 || status > 599) {
      throw new IllegalArgumentException("an HTTP status is from 100 to 599, not " + status);
    }
    this.status = status;
    if (!unbound) {
      try {
        hostStatus(status);
      } catch (UnsatisfiedLinkError e) {
        unbound = true;
      }
    }
  }

  /**
   * Returns the status set with {@link #setStatus(int)}.
   *
   * @return the status, or 0 when none is set (the host then chooses its own)
   */
  public int getStatus() {
    return status;
  }

  /**
   * Adds a header to the host's answer, as an HTTP host sends it; headers keep the
   * order in which they are added, and a name may be added more than once. The
   * content type is not a header of its own here: set it with {@link
   * #setContentType(String)}.
   *
   * <pre>{@code
   * r.addHeader("Set-Cookie", "session=" + id + "; HttpOnly");
   * }</pre>
   *
   * @param name the header's name, an HTTP token such as "Cache-Control"
   * @param value the header's value, without line breaks
   * @throws IllegalArgumentException for a name that is no token, for the names
   *     Content-Type and Content-Length (the host sets those), or for a value with
   *     a carriage return, line feed or NUL character
   */
  public void addHeader(String name, String value) {
    checkHeader(name, value);
    if (headers == null) {
      headers = new ArrayList<>(4);
    }
    headers.add(name + ": " + value);
    if (!unbound) {
      try {
        hostHeader(name, value);
      } catch (UnsatisfiedLinkError e) {
        unbound = true;
      }
    }
  }

  /**
   * Returns the headers added with {@link #addHeader(String, String)}, as a test
   * reads them back.
   *
   * @return one "Name: value" text a header, in the order added; empty for none
   */
  public List<String> getHeaders() {
    return headers != null ? Collections.unmodifiableList(headers) : Collections.emptyList();
  }

  private static void checkHeader(String name, String value) {
    if (name == null || name.isEmpty()) {
      throw new IllegalArgumentException("a header needs a name");
    }
    for (int i = 0; i < name.length(); ++i) {
      char c = name.charAt(i);
      boolean token = c > ' ' && c < 127 && "\"(),/:;<=>?@[\\]{}".indexOf(c) < 0;
      if (!token) {
        throw new IllegalArgumentException("the header name \"" + name
            + "\" is no HTTP token: it holds " + (c < ' ' || c > 126
                ? String.format("U+%04X", (int) c) : "'" + c + "'"));
      }
    }
    if (name.equalsIgnoreCase("Content-Type") || name.equalsIgnoreCase("Content-Length")) {
      throw new IllegalArgumentException("the host sets " + name
          + " itself; the content type is set with setContentType");
    }
    if (value == null) {
      throw new IllegalArgumentException("the header " + name + " needs a value");
    }
    for (int i = 0; i < value.length(); ++i) {
      char c = value.charAt(i);
      if (c == '\r' || c == '\n' || c == 0) {
        throw new IllegalArgumentException("the value of the header " + name
            + " holds a line break or NUL character");
      }
    }
  }

  // Registered by the host library: hand the status or a header to the host of
  // the render that this object belongs to. A call on an object that is no
  // render of the calling thread does nothing.
  private native void hostStatus(int status);

  private native void hostHeader(String name, String value);

  /**
   * Refuses the render: sets {@link #Reason} and returns false, so that
   * {@code Render} can end with {@code return r.refuse("bad input");}.
   *
   * @param reason why the render is refused
   * @return false
   */
  public boolean refuse(String reason) {
    Reason = reason;
    return false;
  }

  /**
   * Returns the refusal reason.
   *
   * @return the reason, or null when none is set
   */
  public String getReason() {
    return Reason;
  }
}
