package com.ardenwick.tolbry;

/** A render request whose constructor throws. */
public class tbrend {
  public String Reason;
  public String ContentType;

  public tbrend(byte[] input, String first, String second, String third, String fourth) {
    throw new IllegalStateException("no requests today");
  }

  public byte[] GetOutputBuffer() {
    return null;
  }
}
