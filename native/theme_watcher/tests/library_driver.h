#ifndef LUMORA_LIBRARY_DRIVER_H
#define LUMORA_LIBRARY_DRIVER_H

#include <jni.h>
#include <windows.h>

/* lumora_windows_theme.dll as the client's VM sees it, loaded once per test process, and the
   steps the test groups share. */

#define APPS "AppsUseLightTheme"
#define SYSTEM "SystemUsesLightTheme"
/* How long a step may take before it counts as stuck: only a failing run waits this out, and a
   loaded machine running Wine can take seconds over a step. */
#define LIMIT_MS 20000

/* What a start costs on the Java thread that calls it: the class and method are resolved there,
   where the client's class loader is in reach. */
#define RESOLVED "FindClass:ok GetStaticMethodID:ok NewWeakGlobalRef ExceptionCheck:0"
/* What one delivered change costs on a watcher thread the VM has not seen before: the class is
   held strongly for the call only. */
#define DELIVERED(value)                                 \
  "GetEnv:detached AttachDaemon NewLocalRef Call:" value \
  " ExceptionCheck:0 DeleteLocalRef "                    \
  "Detach"

typedef jint(JNICALL* OnLoadFn)(JavaVM*, void*);
typedef void(JNICALL* OnUnloadFn)(JavaVM*, void*);
typedef jboolean(JNICALL* IsDarkFn)(JNIEnv*, jclass);
typedef void(JNICALL* ObserveFn)(JNIEnv*, jclass);

extern HMODULE library;
extern OnLoadFn on_load;
extern OnUnloadFn on_unload; /* checked by the group that needs it */
extern IsDarkFn is_dark;
extern ObserveFn start_observing;
extern ObserveFn stop_observing;

/* Makes the calling thread the Java one, loads the library and puts the probe in; says why it
   cannot. */
BOOL driver_load(void);

/* The fake VM's log since the last take. */
const char* take_log(void);
/* nativeStartObserving on the calling thread. */
void start(void);
/* nativeStopObserving on a Java thread of its own, so that a hang fails a check instead of the
   whole run. */
HANDLE begin_stop(void);
BOOL stop_within(DWORD ms);
/* Writes a value and waits until the watcher has handled the change (delivering it or not) and
   asked to be told of the next one. */
BOOL change_and_settle(const char* name, DWORD value);
/* The watcher that made the last call, to see it end. */
HANDLE open_watcher(void);
/* Whether the thread ends within the limit with that exit code. */
BOOL ended_with(HANDLE thread, DWORD code);

#endif
