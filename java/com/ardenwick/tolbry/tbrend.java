package com.ardenwick.tolbry;

import java.nio.charset.StandardCharsets;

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
