// The JNI library of the test services NativeUser (tests/services/native),
// which loads it with System.load from the folder of its jar, and
// NativeNeighbour (tests/services/plain), which loads it from there too.

#include <jni.h>

extern "C" JNIEXPORT jint JNICALL Java_NativeUser_answer(JNIEnv*, jclass) { return 42; }
extern "C" JNIEXPORT jint JNICALL Java_NativeNeighbour_answer(JNIEnv*, jclass) { return 42; }
