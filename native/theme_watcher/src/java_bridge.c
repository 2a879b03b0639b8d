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
    if (target->on_changed != NULL) target->bridge = (*env)->NewWeakGlobalRef(env, local);
  }
  /* A failed start is not reported to Java. */
  if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
  return target->bridge != NULL;
}

void java_bridge_release(JNIEnv* env, JavaTarget* target) {
  if (env != NULL && target->bridge != NULL) (*env)->DeleteWeakGlobalRef(env, target->bridge);
  target->bridge = NULL;
  target->on_changed = NULL;
}

BOOL java_bridge_notify(const JavaTarget* target, BOOL dark) {
  JavaVM* vm = cached_vm;
  if (vm == NULL) return TRUE;

  JNIEnv* env = NULL;
  BOOL attached = FALSE;
  jint rc = (*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_8);
  if (rc == JNI_EDETACHED) {
    if ((*vm)->AttachCurrentThreadAsDaemon(vm, (void**)&env, NULL) != JNI_OK) return TRUE;
    attached = TRUE;
  } else if (rc != JNI_OK) {
    return TRUE;
  }

  /* Promoted for this call: the class cannot go while we use it. */
  jclass bridge = (jclass)(*env)->NewLocalRef(env, target->bridge);
  if (bridge != NULL) {
    (*env)->CallStaticVoidMethod(env, bridge, target->on_changed, dark ? JNI_TRUE : JNI_FALSE);
    if ((*env)->ExceptionCheck(env)) (*env)->ExceptionClear(env);
    (*env)->DeleteLocalRef(env, bridge);
  }

  if (attached) (*vm)->DetachCurrentThread(vm);
  return bridge != NULL;
}
