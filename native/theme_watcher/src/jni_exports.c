/* The library's whole surface as seen from Java. */
#include <jni.h>

#include "java_bridge.h"
#include "theme_setting.h"
#include "theme_watcher.h"

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)reserved;
  java_bridge_keep_vm(vm);
  return JNI_VERSION_1_8;
}

JNIEXPORT jboolean JNICALL
Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeIsDark(JNIEnv* env, jclass cls) {
  (void)env;
  (void)cls;
  return read_is_dark() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL
Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStartObserving(JNIEnv* env,
                                                                              jclass cls) {
  (void)env;
  (void)cls;
  theme_watcher_start();
}

JNIEXPORT void JNICALL Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStopObserving(
    JNIEnv* env, jclass cls) {
  (void)env;
  (void)cls;
  theme_watcher_stop();
}
