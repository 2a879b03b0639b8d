#ifndef LUMORA_JAVA_BRIDGE_H
#define LUMORA_JAVA_BRIDGE_H

#include <jni.h>
#include <windows.h>

/* Keeps the VM that loaded the library; the watcher reaches Java only through it. */
void java_bridge_keep_vm(JavaVM* vm);

/* Calls NativeWindowsBridge.onThemeChanged(dark) on the current thread, attaching it as a daemon
   for the call if needed. Failures cost only this one call. */
void java_bridge_notify(BOOL dark);

#endif
