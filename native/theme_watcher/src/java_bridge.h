#ifndef LUMORA_JAVA_BRIDGE_H
#define LUMORA_JAVA_BRIDGE_H

#include <jni.h>
#include <windows.h>

/* NativeWindowsBridge.onThemeChanged as resolved on a Java thread. */
typedef struct {
  /* A weak global reference, usable from any thread: a strong one would keep the class, and with
     it the client's class loader, alive for good, so that the VM never unloads the library (and
     never calls JNI_OnUnload) while observing. */
  jweak bridge;
  jmethodID on_changed;
} JavaTarget;

/* Keeps the VM that loaded the library; the watcher reaches Java only through it. */
void java_bridge_keep_vm(JavaVM* vm);

/* Resolves the class and method through env's class loader. Answers FALSE when either is missing;
   nothing is left pending for Java then. */
BOOL java_bridge_resolve(JNIEnv* env, JavaTarget* target);

/* Drops the class reference. Without an env it cannot, and the reference is left. */
void java_bridge_release(JNIEnv* env, JavaTarget* target);

/* Calls onThemeChanged(dark) on the current thread, attaching it as a daemon for the call if
   needed, with the class held strongly for the call only. Answers FALSE once the class is gone
   (its loader was collected): there is nobody left to tell, and watching should end. Other
   failures cost only this one call. */
BOOL java_bridge_notify(const JavaTarget* target, BOOL dark);

#endif
