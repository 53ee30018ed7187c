// What renders need of the Java class tbrend, found once per VM.
// TbJavaEnv::DoRender (java_env.h) renders through a service.

#ifndef TBJAVA_BRIDGE_SERVICES_RENDER_H_
#define TBJAVA_BRIDGE_SERVICES_RENDER_H_

#include <jni.h>

// Finds tbrend's constructor, fields and output method once per VM, when the
// class has all of them; without them every render looks the parts up anew
// and fails as the class allows. Forgets them again before the VM goes.
// REQUIRES: only TbInitJava and TbFreeJava call these.
void LoadRendererIds(JNIEnv* env);
void FreeRendererIds(JNIEnv* env);

#endif  // TBJAVA_BRIDGE_SERVICES_RENDER_H_
