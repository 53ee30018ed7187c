// Texts between the host and Java.
//
// The host speaks standard UTF-8; JNI's *UTF functions speak modified UTF-8,
// which differs for characters outside the basic plane (6 bytes there, 4 in
// UTF-8) and for U+0000. Every text that crosses goes through NewJavaString
// or HostText, which convert with the VM-free HostTextToUnits and
// UnitsToHostText. ASCII, the common case, takes a fast path in both
// directions.

#ifndef TBJAVA_BRIDGE_BASE_JAVA_TEXT_H_
#define TBJAVA_BRIDGE_BASE_JAVA_TEXT_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The conversions themselves, without a VM. A UTF-16 unit is a uint16_t,
// the same type as jchar.

// Writes the UTF-16 units of the host text `text` (`length` bytes, NULs
// included) to `units` and returns their count, never more than `length`.
// Valid UTF-8 becomes those characters (a 4-byte sequence a surrogate pair;
// the 3-byte form of a surrogate, hence the 6-byte form of a pair, and the
// 2-byte form C0 80 of U+0000 are accepted too); a byte that does not begin a
// valid sequence becomes the unit of the same value (U+0080 to U+00FF).
// REQUIRES: `units` has room for `length` units.
size_t HostTextToUnits(const char* text, size_t length, uint16_t* units);

// Replaces `*out` by the `count` UTF-16 units `units` written as standard
// UTF-8: a surrogate pair as one 4-byte sequence, a lone surrogate in its
// 3-byte form, U+0000 as the bytes C0 80 (so that the text survives as a
// NUL-terminated string).
void UnitsToHostText(const uint16_t* units, size_t count, std::string* out);

// The length of the NUL-terminated `text` when every byte before its NUL is
// 0x01 to 0x7F, where modified and standard UTF-8 agree, else kNotPlain: one
// pass for what a length and a check for plain ASCII would take two for.
constexpr size_t kNotPlain = static_cast<size_t>(-1);
size_t PlainAsciiLength(const char* text);

// A new local Java string of the host text `text` (`length` bytes), its
// characters as HostTextToUnits gives them. Null when the VM cannot make the
// string (an exception is then pending).
// REQUIRES: text[length] == '\0' (a C string or the data of a std::string).
jstring NewJavaString(JNIEnv* env, const char* text, size_t length);
jstring NewJavaString(JNIEnv* env, const char* text);
inline jstring NewJavaString(JNIEnv* env, const std::string& text) {
  return NewJavaString(env, text.data(), text.size());
}

// The characters of `value` as UnitsToHostText writes them. A null reference
// gives the empty text.
std::string HostText(JNIEnv* env, jstring value);

// The same, written into `out` (its earlier contents are replaced).
void HostText(JNIEnv* env, jstring value, std::string* out);

#endif  // TBJAVA_BRIDGE_BASE_JAVA_TEXT_H_
