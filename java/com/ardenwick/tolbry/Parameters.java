package com.ardenwick.tolbry;

/**
 * How {@link ServiceCommand} and {@link ServiceInterface} read a parameter's text
 * as a number or a truth value. Not part of the service API.
 */
final class Parameters {
  private Parameters() {}

  static int toInt(String value, int defaultValue) {
    long number = toLong(value, Long.MIN_VALUE);
    if (number == Long.MIN_VALUE || number < Integer.MIN_VALUE || number > Integer.MAX_VALUE) {
      return defaultValue;
    }
    return (int) number;
  }

  // Long.MIN_VALUE itself is read like any other number; toInt's use of it as
  // "none" costs nothing there, since it is out of int's range anyway.
  static long toLong(String value, long defaultValue) {
    String text = value.strip();
    int length = text.length();
    if (length == 0 || length > 20) {
      return defaultValue;
    }
    // Long.parseLong accepts digits of other scripts too; a host parameter is
    // ASCII digits, a sign at most before them.
    int first = text.charAt(0) == '+' || text.charAt(0) == '-' ? 1 : 0;
    if (first == length) {
      return defaultValue;
    }
    for (int i = first; i < length; i++) {
      char c = text.charAt(i);
      if (c < '0' || c > '9') {
        return defaultValue;
      }
    }
    try {
      return Long.parseLong(text);
    } catch (NumberFormatException e) {
      return defaultValue;  // beyond long's range
    }
  }

  static boolean toBoolean(String value, boolean defaultValue) {
    String text = value.strip();
    if (text.equals("1") || text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes")
        || text.equalsIgnoreCase("on")) {
      return true;
    }
    if (text.equals("0") || text.equalsIgnoreCase("false") || text.equalsIgnoreCase("no")
        || text.equalsIgnoreCase("off")) {
      return false;
    }
    return defaultValue;
  }
}
