#include "java_bridge.h"

#define BRIDGE_CLASS "lumora/darkmodedetector/windows/NativeWindowsBridge"

/* Written by the loading thread, read by the watcher. */
static JavaVM* volatile cached_vm = NULL;

void java_bridge_keep_vm(JavaVM* vm) {
  cached_vm = vm;
}

BOOL java_bridge_resolve(JNIEnv* env, JavaTarget* target) {
  target->bridge = NULL;
  target->on_changed = NULL;
  /* Only here, inside a native method, does FindClass use the client's class loader; on the
     watcher's attached thread it would see the system class loader alone. */
  jclass local = (*env)->FindClass(env, BRIDGE_CLASS);
  if (local != NULL) {
    target->on_changed = (*env)->GetStaticMethodID(env, local, "onThemeChanged", "(Z)V");
    if (target->on_changed != NULL) target->bridge = (jclass)(*env)->NewGlobalRef(env, local);
  }
  /* A failed start is not reported to Java. */
  if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
  return target->bridge != NULL;
}

void java_bridge_release(JNIEnv* env, JavaTarget* target) {
  if (env != NULL && target->bridge != NULL) (*env)->DeleteGlobalRef(env, target->bridge);
  target->bridge = NULL;
  target->on_changed = NULL;
}

void java_bridge_notify(const JavaTarget* target, BOOL dark) {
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

  (*env)->CallStaticVoidMethod(env, target->bridge, target->on_changed,
                               dark ? JNI_TRUE : JNI_FALSE);
  if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);

  if (attached) (*vm)->DetachCurrentThread(vm);
}
