package com.ardenwick.tolbry;

/** A render request that lacks one of the members the library reads (nooutput). */
public class tbrend {
  public String Reason = "set";
  public String ContentType = "text/set";

  public tbrend(byte[] input, String first, String second, String third, String fourth) {}

}
