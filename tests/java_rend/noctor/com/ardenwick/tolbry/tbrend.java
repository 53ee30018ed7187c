package com.ardenwick.tolbry;

/** A render request without the constructor that the library calls. */
public class tbrend {
  public String Reason;
  public String ContentType;

  public tbrend(byte[] input) {
    if (input == null) throw new IllegalArgumentException();
  }

  public byte[] GetOutputBuffer() {
    return null;
  }
}
