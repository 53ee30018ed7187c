package com.ardenwick.tolbry;

/** A render request that lacks one of the members the library reads (noreason). */
public class tbrend {
  public String ContentType = "text/set";

  public tbrend(byte[] input, String first, String second, String third, String fourth) {}

  public byte[] GetOutputBuffer() {
    return new byte[] {79, 75};
  }
}
