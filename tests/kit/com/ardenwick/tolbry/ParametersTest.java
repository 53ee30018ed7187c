package com.ardenwick.tolbry;

import static org.junit.Assert.assertEquals;

import java.util.List;
import org.junit.Test;

/** How the typed getters read a parameter's text. */
public class ParametersTest {
  private record Case(String text, int asInt, long asLong, Boolean asBoolean) {}

  // Defaults: -1 for the numbers, null (both defaults give themselves) for booleans.
  private static final List<Case> CASES = List.of(
      new Case("", -1, -1, null),
      new Case("42", 42, 42, null),
      new Case(" +7\t", 7, 7, null),
      new Case("-3", -3, -3, null),
      new Case("007", 7, 7, null),
      new Case("2147483647", Integer.MAX_VALUE, Integer.MAX_VALUE, null),
      new Case("2147483648", -1, 2147483648L, null),
      new Case("-2147483648", Integer.MIN_VALUE, Integer.MIN_VALUE, null),
      new Case("9223372036854775807", -1, Long.MAX_VALUE, null),
      new Case("9223372036854775808", -1, -1, null),
      new Case("4.2", -1, -1, null),
      new Case("0x10", -1, -1, null),
      new Case("12 apples", -1, -1, null),
      new Case("+", -1, -1, null),
      new Case("--1", -1, -1, null),
      new Case("\u0661\u0662", -1, -1, null),  // Arabic-Indic digits: not a host's number
      new Case("1", 1, 1, true),
      new Case("0", 0, 0, false),
      new Case("true", -1, -1, true),
      new Case(" YES ", -1, -1, true),
      new Case("On", -1, -1, true),
      new Case("FALSE", -1, -1, false),
      new Case("no", -1, -1, false),
      new Case("off", -1, -1, false),
      new Case("maybe", -1, -1, null),
      new Case("y", -1, -1, null));

  @Test
  public void readsNumbersAndTruthValues() {
    for (Case c : CASES) {
      assertEquals("int of '" + c.text() + "'", c.asInt(), Parameters.toInt(c.text(), -1));
      assertEquals("long of '" + c.text() + "'", c.asLong(), Parameters.toLong(c.text(), -1));
      boolean whenTrue = Parameters.toBoolean(c.text(), true);
      boolean whenFalse = Parameters.toBoolean(c.text(), false);
      if (c.asBoolean() == null) {
        assertEquals("boolean of '" + c.text() + "' is the default", true, whenTrue);
        assertEquals("boolean of '" + c.text() + "' is the default", false, whenFalse);
      } else {
        assertEquals("boolean of '" + c.text() + "'", c.asBoolean(), whenTrue);
        assertEquals("boolean of '" + c.text() + "'", c.asBoolean(), whenFalse);
      }
    }
  }
}
