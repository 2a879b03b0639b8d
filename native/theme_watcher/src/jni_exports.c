/* The library's whole surface as seen from Java. */
#include <jni.h>

#include "java_bridge.h"
#include "theme_setting.h"
#include "theme_watcher.h"

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)reserved;
  /* Must precede any start: the watcher thread is given no env and gets one through this VM. With
     none kept, java_bridge_notify drops the change and answers TRUE. */
  java_bridge_keep_vm(vm);
  return JNI_VERSION_1_8;
}

/* The VM unloads the library: no watcher may outlive it. */
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved) {
  (void)reserved;
  JNIEnv* env = NULL;
  /* A thread the VM does not know has no env. Null then makes the stop still end the watcher but
     leave the weak reference undeleted. */
  if ((*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_8) != JNI_OK) env = NULL;
  theme_watcher_stop(env);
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
  (void)cls;
  theme_watcher_start(env);
}

JNIEXPORT void JNICALL Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStopObserving(
    JNIEnv* env, jclass cls) {
  (void)cls;
  theme_watcher_stop(env);
}
