#ifndef LUMORA_FAKE_JVM_H
#define LUMORA_FAKE_JVM_H

#include <jni.h>
#include <windows.h>

/* A JavaVM and JNIEnv that play the client's side: they know exactly one class,
   lumora/darkmodedetector/windows/NativeWindowsBridge with static onThemeChanged(Z)V, and record
   every call as a token in a log, e.g. "GetEnv:detached AttachDaemon FindClass:ok ...". Env calls
   made from a thread that is not attached are logged with an "unattached-" prefix. */
void fake_jvm_init(void);
JavaVM* fake_jvm_vm(void);
JNIEnv* fake_jvm_env(void);

/* Copies the log into out and empties it. */
void fake_jvm_take_log(char* out, size_t size);
/* Makes FindClass fail (returning null with an exception pending) while on. */
void fake_jvm_fail_find_class(BOOL on);
/* While set, onThemeChanged blocks until the event is signalled. */
void fake_jvm_block_calls(HANDLE release);

LONG fake_jvm_calls(void);
DWORD fake_jvm_last_call_thread(void);
BOOL fake_jvm_exception_pending(void);
int fake_jvm_attached_threads(void);

#endif
