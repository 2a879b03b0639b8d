#ifndef LUMORA_FAKE_JVM_H
#define LUMORA_FAKE_JVM_H

#include <jni.h>
#include <windows.h>

/* A JavaVM and JNIEnv that play the client's side: they know exactly one class,
   lumora/darkmodedetector/windows/NativeWindowsBridge with static onThemeChanged(Z)V, and record
   every call as a token in a log, e.g. "GetEnv:detached AttachDaemon Call:true ...". Env calls
   made from a thread that is not attached are logged with an "unattached-" prefix.

   Like a real VM whose client was loaded by an application class loader, FindClass resolves the
   class only on Java threads or while a Java frame is on the stack (inside onThemeChanged); on a
   thread attached through the invocation interface it sees the system class loader and fails.
   onThemeChanged accepts only a live strong reference to the class: a global one, or a weak
   global one promoted with NewLocalRef. */
void fake_jvm_init(void); /* the calling thread becomes a Java thread */
JavaVM* fake_jvm_vm(void);
JNIEnv* fake_jvm_env(void);

/* Marks the calling thread as a Java thread, or forgets it again before it ends. */
void fake_jvm_enter_java_thread(void);
void fake_jvm_leave_java_thread(void);

/* Copies the log into out and empties it. */
void fake_jvm_take_log(char* out, size_t size);
/* Makes FindClass fail (returning null with an exception pending) while on. */
void fake_jvm_fail_find_class(BOOL on);
/* Makes GetStaticMethodID fail (returning null with an exception pending) while on. */
void fake_jvm_fail_get_static_method(BOOL on);
/* Makes AttachCurrentThreadAsDaemon fail with JNI_ERR while on. */
void fake_jvm_refuse_attach(BOOL on);
/* What GetEnv answers on a thread not attached: JNI_EDETACHED (the default); JNI_OK, as for a
   thread someone else attached before (it stays attached until this is set again); or another
   error such as JNI_EVERSION. */
void fake_jvm_new_thread_get_env(jint answer);
/* While on, onThemeChanged returns with an exception pending. */
void fake_jvm_throw_in_calls(BOOL on);
/* While set, onThemeChanged blocks until the event is signalled. */
void fake_jvm_block_calls(HANDLE release);
/* While set, onThemeChanged runs action on the calling thread before it returns. */
void fake_jvm_on_call(void (*action)(void));

LONG fake_jvm_calls(void);
DWORD fake_jvm_last_call_thread(void);
BOOL fake_jvm_exception_pending(void);
/* Threads attached through the invocation interface and not detached yet. */
int fake_jvm_attached_threads(void);
/* Global references to the class not deleted yet: strong ones, and weak ones. */
LONG fake_jvm_global_refs(void);
LONG fake_jvm_weak_refs(void);
/* The client's class loader becomes unreachable: the class is unloaded, unless a strong reference
   (a global one, or a weak one promoted) still holds it, which makes this fail ("Unload:held").
   Promoting a weak reference answers null from then on. */
BOOL fake_jvm_unload_class(void);

#endif
