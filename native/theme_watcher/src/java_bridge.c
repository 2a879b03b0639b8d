#include "java_bridge.h"

#define BRIDGE_CLASS "lumora/darkmodedetector/windows/NativeWindowsBridge"

/* Written by the loading thread, read by the watcher. */
static JavaVM* volatile cached_vm = NULL;

void java_bridge_keep_vm(JavaVM* vm) {
  cached_vm = vm;
}

void java_bridge_notify(BOOL dark) {
  JavaVM* vm = cached_vm;
  if (vm == NULL) return;

  JNIEnv* env = NULL;
  BOOL attached = FALSE;
  jint rc = (*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_8);
  if (rc == JNI_EDETACHED) {
    if ((*vm)->AttachCurrentThreadAsDaemon(vm, (void**)&env, NULL) != JNI_OK) return;
    attached = TRUE;
  } else if (rc != JNI_OK) {
    return;
  }

  /* Looked up on every change: nothing of the Java side outlives one call. */
  jclass bridge = (*env)->FindClass(env, BRIDGE_CLASS);
  if (bridge != NULL) {
    jmethodID on_changed = (*env)->GetStaticMethodID(env, bridge, "onThemeChanged", "(Z)V");
    if (on_changed != NULL) {
      (*env)->CallStaticVoidMethod(env, bridge, on_changed, dark ? JNI_TRUE : JNI_FALSE);
    }
  }
  /* Also clears what a failed class or method lookup leaves pending. */
  if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);

  if (attached) (*vm)->DetachCurrentThread(vm);
}
