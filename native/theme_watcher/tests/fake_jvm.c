/*
 * Plays a Java VM for the library by filling some slots of real JNI function tables with functions
 * that append a token to one text log, which tests take and compare. Library calls arrive through
 * vm_object and env_object; references are recognised by the addresses of static markers, and a
 * table of threads decides whether the caller counts as attached and which classes it sees.
 * Switches set by tests make single steps fail, block or run an action. fake_jvm_init must come
 * first: it creates the lock the rest relies on and registers its caller as a Java thread.
 */
#include "fake_jvm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define BRIDGE_CLASS "lumora/darkmodedetector/windows/NativeWindowsBridge"
#define MAX_THREADS 8

/* A daemon thread is one the library attached; a foreign one was attached by someone else
   before the library came to it. */
enum { JAVA_THREAD, DAEMON_THREAD, FOREIGN_THREAD };

static struct JNIInvokeInterface_ invoke_table;
static struct JNINativeInterface_ env_table;
/* In C a JavaVM is itself a pointer to a function table, so the address of this variable is the
   JavaVM* the library calls through. The env works the same way. */
static JavaVM vm_object = &invoke_table;
static JNIEnv env_object = &env_table;
/* FindClass answers a local reference; only NewGlobalRef turns it into one that outlives the
   native call. */
static int bridge_local;
static int bridge_global;
/* A weak global reference, and the local reference NewLocalRef promotes it to while the class
   lives. */
static int bridge_weak;
static int bridge_promoted;
/* Like the references above, this matters only for its address, which serves as the jmethodID. */
static int on_changed_method;

/* Guards the log, the thread table, the two call hooks and last_call_thread. The reference and
   call counters use interlocked operations instead. */
static CRITICAL_SECTION lock;
static char log_text[4096];
/* Entries 0 to thread_count - 1 are in use, in no fixed order, because a removal moves the last
   entry into the gap. */
static struct {
  DWORD id;
  int kind;
  int java_frames; /* onThemeChanged calls in progress on this thread */
} threads[MAX_THREADS];
static int thread_count;
static LONG global_refs;
static LONG weak_refs;
static LONG promoted_refs;
static volatile BOOL class_unloaded;
static volatile BOOL fail_find_class;
static volatile BOOL fail_get_static_method;
static volatile BOOL refuse_attach;
static volatile jint new_thread_get_env = JNI_EDETACHED;
static volatile BOOL throw_in_calls;
/* One flag for all threads, so a test on its own thread can see what the watcher left pending. */
static volatile BOOL exception_pending;
static HANDLE block_event;
static void (*call_action)(void);
static LONG calls;
static DWORD last_call_thread;

static void record(const char* token) {
  EnterCriticalSection(&lock);
  size_t used = strlen(log_text);
  /* Tokens are joined by single spaces: "GetEnv:ok" followed by "Detach" gives "GetEnv:ok Detach".
     When the buffer is full the text is cut, not overrun. */
  snprintf(log_text + used, sizeof(log_text) - used, "%s%s", used ? " " : "", token);
  LeaveCriticalSection(&lock);
}

/* Callers hold the lock. */
static int thread_index(DWORD id) {
  for (int i = 0; i < thread_count; ++i) {
    if (threads[i].id == id) return i;
  }
  return -1;
}

/* Callers hold the lock. */
static void remove_foreign_threads(void) {
  /* Runs backwards so that the entry moved into slot i has already been looked at and kept. Going
     forwards, a foreign entry moved in from the end would be skipped. */
  for (int i = thread_count - 1; i >= 0; --i) {
    if (threads[i].kind == FOREIGN_THREAD) threads[i] = threads[--thread_count];
  }
}

static void add_thread(int kind) {
  EnterCriticalSection(&lock);
  /* A thread already listed keeps its kind and its frames. Once the table is full a new thread
     stays unlisted and so counts as unattached. */
  if (thread_index(GetCurrentThreadId()) < 0 && thread_count < MAX_THREADS) {
    threads[thread_count].id = GetCurrentThreadId();
    threads[thread_count].kind = kind;
    threads[thread_count].java_frames = 0;
    ++thread_count;
  }
  LeaveCriticalSection(&lock);
}

/* Answers whether the calling thread was attached. */
static BOOL remove_thread(void) {
  EnterCriticalSection(&lock);
  int i = thread_index(GetCurrentThreadId());
  if (i >= 0) threads[i] = threads[--thread_count];
  LeaveCriticalSection(&lock);
  return i >= 0;
}

static BOOL current_attached(void) {
  EnterCriticalSection(&lock);
  BOOL yes = thread_index(GetCurrentThreadId()) >= 0;
  LeaveCriticalSection(&lock);
  return yes;
}

/* The class loader FindClass uses sees the client's classes. */
static BOOL sees_client_classes(void) {
  EnterCriticalSection(&lock);
  int i = thread_index(GetCurrentThreadId());
  /* An attached thread sees the client's classes only while a callback is running on it, since
     FindClass then uses the loader of the calling Java method. This lets a start made from within
     the callback resolve. */
  BOOL yes = i >= 0 && (threads[i].kind == JAVA_THREAD || threads[i].java_frames > 0);
  LeaveCriticalSection(&lock);
  return yes;
}

/* Takes +1 on entry and -1 on return; a count rather than a flag, so a nested call does not end
   the outer one's frame. */
static void enter_java_frame(int delta) {
  EnterCriticalSection(&lock);
  int i = thread_index(GetCurrentThreadId());
  if (i >= 0) threads[i].java_frames += delta;
  LeaveCriticalSection(&lock);
}

/* Env tokens carry a marker when the calling thread may not use an env at all. */
static void record_env(const char* token) {
  /* DeleteWeakGlobalRef from an unlisted thread is logged as "unattached-DeleteWeakGlobalRef", so
     comparing logs exposes the misuse. */
  char text[96];
  snprintf(text, sizeof(text), "%s%s", current_attached() ? "" : "unattached-", token);
  record(text);
}

static jint JNICALL get_env(JavaVM* vm, void** penv, jint version) {
  if (vm != &vm_object || version != JNI_VERSION_1_8) {
    record("GetEnv:bad-arguments");
    return JNI_EVERSION;
  }
  if (!current_attached()) {
    jint answer = new_thread_get_env;
    if (answer == JNI_OK) {
      /* Listed from now on, so later GetEnv calls on this thread succeed without asking the switch
         again, until fake_jvm_new_thread_get_env removes it. */
      add_thread(FOREIGN_THREAD);
    } else {
      *penv = NULL;
      record(answer == JNI_EDETACHED ? "GetEnv:detached" : "GetEnv:error");
      return answer;
    }
  }
  *penv = &env_object;
  record("GetEnv:ok");
  return JNI_OK;
}

static jint JNICALL attach_daemon(JavaVM* vm, void** penv, void* args) {
  if (vm != &vm_object || args != NULL) {
    record("AttachDaemon:bad-arguments");
    return JNI_ERR;
  }
  if (refuse_attach) {
    *penv = NULL;
    record("AttachDaemon:refused");
    return JNI_ERR;
  }
  add_thread(DAEMON_THREAD);
  *penv = &env_object;
  record("AttachDaemon");
  return JNI_OK;
}

static jint JNICALL detach(JavaVM* vm) {
  /* The thread is off the table before the token is written, so this uses record: record_env would
     mark a correct detach as unattached. */
  BOOL was_attached = remove_thread();
  record(vm == &vm_object && was_attached ? "Detach" : "Detach:not-attached");
  return was_attached ? JNI_OK : JNI_EDETACHED;
}

static jclass JNICALL find_class(JNIEnv* env, const char* name) {
  if (env != &env_object || strcmp(name, BRIDGE_CLASS) != 0) {
    exception_pending = TRUE; /* NoClassDefFoundError */
    record_env("FindClass:fail");
    return NULL;
  }
  /* A thread outside any Java frame fails here even with the right class name, which shows up a
     lookup made on the watcher thread. */
  if (fail_find_class || !sees_client_classes()) {
    exception_pending = TRUE;
    record_env(fail_find_class ? "FindClass:fail" : "FindClass:system-loader");
    return NULL;
  }
  record_env("FindClass:ok");
  return (jclass)&bridge_local;
}

/* The weak and promoted references are not accepted here, so a method lookup or a new reference
   made from either of them fails. */
static BOOL is_bridge(jclass cls) {
  return cls == (jclass)&bridge_local || cls == (jclass)&bridge_global;
}

static jmethodID JNICALL get_static_method(JNIEnv* env, jclass cls, const char* name,
                                           const char* sig) {
  if (fail_get_static_method || env != &env_object || !is_bridge(cls) ||
      strcmp(name, "onThemeChanged") != 0 || strcmp(sig, "(Z)V") != 0) {
    exception_pending = TRUE; /* NoSuchMethodError */
    record_env("GetStaticMethodID:fail");
    return NULL;
  }
  record_env("GetStaticMethodID:ok");
  return (jmethodID)&on_changed_method;
}

static jobject JNICALL new_global_ref(JNIEnv* env, jobject obj) {
  if (env != &env_object || !is_bridge((jclass)obj)) {
    record_env("NewGlobalRef:bad");
    return NULL;
  }
  InterlockedIncrement(&global_refs);
  record_env("NewGlobalRef");
  return (jobject)&bridge_global;
}

static void JNICALL delete_global_ref(JNIEnv* env, jobject obj) {
  if (env != &env_object || obj != (jobject)&bridge_global ||
      InterlockedDecrement(&global_refs) < 0) {
    record_env("DeleteGlobalRef:bad");
    return;
  }
  record_env("DeleteGlobalRef");
}

static jweak JNICALL new_weak_global_ref(JNIEnv* env, jobject obj) {
  if (env != &env_object || !is_bridge((jclass)obj)) {
    record_env("NewWeakGlobalRef:bad");
    return NULL;
  }
  InterlockedIncrement(&weak_refs);
  record_env("NewWeakGlobalRef");
  return (jweak)&bridge_weak;
}

static void JNICALL delete_weak_global_ref(JNIEnv* env, jweak obj) {
  /* The count is lowered last, only once env and reference match, so a wrong pointer leaves it
     alone. A second delete of a single reference takes it from 0 to -1 and is logged as bad. */
  if (env != &env_object || obj != (jweak)&bridge_weak || InterlockedDecrement(&weak_refs) < 0) {
    record_env("DeleteWeakGlobalRef:bad");
    return;
  }
  record_env("DeleteWeakGlobalRef");
}

/* Only the promotion of the weak reference is modelled: null once the class was unloaded. */
static jobject JNICALL new_local_ref(JNIEnv* env, jobject obj) {
  /* Exchanging 0 for 0 changes nothing: it is an atomic read of the counter. Promoting after the
     weak reference was deleted is an error, unlike promoting after the class has gone. */
  if (env != &env_object || obj != (jobject)&bridge_weak ||
      InterlockedCompareExchange(&weak_refs, 0, 0) <= 0) {
    record_env("NewLocalRef:bad");
    return NULL;
  }
  if (class_unloaded) {
    record_env("NewLocalRef:gone");
    return NULL;
  }
  InterlockedIncrement(&promoted_refs);
  record_env("NewLocalRef");
  return (jobject)&bridge_promoted;
}

static void JNICALL delete_local_ref(JNIEnv* env, jobject obj) {
  if (env != &env_object || obj != (jobject)&bridge_promoted ||
      InterlockedDecrement(&promoted_refs) < 0) {
    record_env("DeleteLocalRef:bad");
    return;
  }
  record_env("DeleteLocalRef");
}

static void JNICALL call_static_void(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  int value = va_arg(args, int); /* a jboolean arrives promoted */
  va_end(args);
  char token[48];
  /* A live strong reference to the class: a global one, or the weak one promoted. */
  BOOL held =
      (cls == (jclass)&bridge_global && InterlockedCompareExchange(&global_refs, 0, 0) > 0) ||
      (cls == (jclass)&bridge_promoted && InterlockedCompareExchange(&promoted_refs, 0, 0) > 0);
  /* A bad target shows only in the token: the call is still counted and the hooks still run. */
  if (env != &env_object || !held || method != (jmethodID)&on_changed_method) {
    snprintf(token, sizeof(token), "Call:bad-target");
  } else {
    snprintf(token, sizeof(token), "Call:%s",
             value == JNI_TRUE    ? "true"
             : value == JNI_FALSE ? "false"
                                  : "not-a-boolean");
  }
  record_env(token);
  /* The hooks are copied under the lock but used after it is released. Waiting on the event with
     the lock held would stall other threads that log or take the log. */
  EnterCriticalSection(&lock);
  last_call_thread = GetCurrentThreadId();
  HANDLE release = block_event;
  void (*action)(void) = call_action;
  LeaveCriticalSection(&lock);
  /* Counted before the action and the wait, so a test can tell that a call has begun while it is
     still blocked. The thread id is stored earlier still, so it is ready once the count rises. */
  InterlockedIncrement(&calls);
  enter_java_frame(1);
  if (action != NULL) action();
  if (release != NULL) WaitForSingleObject(release, INFINITE);
  enter_java_frame(-1);
  /* Set only after the action and the wait, as a Java method throws on its way out; JNI calls made
     by the action do not meet this exception. */
  if (throw_in_calls) exception_pending = TRUE;
}

static jboolean JNICALL exception_check(JNIEnv* env) {
  (void)env;
  record_env(exception_pending ? "ExceptionCheck:1" : "ExceptionCheck:0");
  return exception_pending ? JNI_TRUE : JNI_FALSE;
}

static void JNICALL exception_clear(JNIEnv* env) {
  (void)env;
  exception_pending = FALSE;
  record_env("ExceptionClear");
}

void fake_jvm_init(void) {
  InitializeCriticalSection(&lock);
  /* Every other slot stays null: using one crashes the test, which is the point. */
  invoke_table.GetEnv = get_env;
  invoke_table.AttachCurrentThreadAsDaemon = attach_daemon;
  invoke_table.DetachCurrentThread = detach;
  env_table.FindClass = find_class;
  env_table.GetStaticMethodID = get_static_method;
  env_table.NewGlobalRef = new_global_ref;
  env_table.DeleteGlobalRef = delete_global_ref;
  env_table.NewWeakGlobalRef = new_weak_global_ref;
  env_table.DeleteWeakGlobalRef = delete_weak_global_ref;
  env_table.NewLocalRef = new_local_ref;
  env_table.DeleteLocalRef = delete_local_ref;
  env_table.CallStaticVoidMethod = call_static_void;
  env_table.ExceptionCheck = exception_check;
  env_table.ExceptionClear = exception_clear;
  /* The caller must count as a Java thread for its starts to resolve the class. The lock already
     exists by now, which add_thread needs. */
  add_thread(JAVA_THREAD);
}

JavaVM* fake_jvm_vm(void) {
  return &vm_object;
}
JNIEnv* fake_jvm_env(void) {
  return &env_object;
}

void fake_jvm_enter_java_thread(void) {
  add_thread(JAVA_THREAD);
}

void fake_jvm_leave_java_thread(void) {
  remove_thread();
}

/* Copying and clearing under one lock means a token logged meanwhile lands in this log or the
   next, not in both. Text that does not fit in size is cleared too. */
void fake_jvm_take_log(char* out, size_t size) {
  EnterCriticalSection(&lock);
  snprintf(out, size, "%s", log_text);
  log_text[0] = '\0';
  LeaveCriticalSection(&lock);
}

void fake_jvm_fail_find_class(BOOL on) {
  fail_find_class = on;
}

void fake_jvm_fail_get_static_method(BOOL on) {
  fail_get_static_method = on;
}

void fake_jvm_refuse_attach(BOOL on) {
  refuse_attach = on;
}

/* Sets what GetEnv answers on threads not yet listed. Foreign threads are dropped as well: after a
   JNI_OK case the watcher would otherwise stay listed and get "GetEnv:ok" where the next case
   expects "GetEnv:detached". */
void fake_jvm_new_thread_get_env(jint answer) {
  EnterCriticalSection(&lock);
  new_thread_get_env = answer;
  remove_foreign_threads();
  LeaveCriticalSection(&lock);
}

void fake_jvm_throw_in_calls(BOOL on) {
  throw_in_calls = on;
}

/* Null lets later calls through. A call already waiting holds its own copy of the handle, so only
   signalling the event releases it. */
void fake_jvm_block_calls(HANDLE release) {
  EnterCriticalSection(&lock);
  block_event = release;
  LeaveCriticalSection(&lock);
}

/* The action runs on the thread making the call, inside the callback, so a stop issued there comes
   from the watcher itself. Null removes it. */
void fake_jvm_on_call(void (*action)(void)) {
  EnterCriticalSection(&lock);
  call_action = action;
  LeaveCriticalSection(&lock);
}

LONG fake_jvm_calls(void) {
  return InterlockedCompareExchange(&calls, 0, 0);
}

DWORD fake_jvm_last_call_thread(void) {
  EnterCriticalSection(&lock);
  DWORD thread = last_call_thread;
  LeaveCriticalSection(&lock);
  return thread;
}

BOOL fake_jvm_exception_pending(void) {
  return exception_pending;
}

int fake_jvm_attached_threads(void) {
  EnterCriticalSection(&lock);
  int count = 0;
  /* Each comparison adds 1 or 0. Java and foreign threads are left out, so the result is 0 once
     the library has detached what it attached. */
  for (int i = 0; i < thread_count; ++i) count += threads[i].kind == DAEMON_THREAD;
  LeaveCriticalSection(&lock);
  return count;
}

LONG fake_jvm_global_refs(void) {
  return InterlockedCompareExchange(&global_refs, 0, 0);
}

LONG fake_jvm_weak_refs(void) {
  return InterlockedCompareExchange(&weak_refs, 0, 0);
}

/* Models the collection of the class loader: a global or promoted reference prevents it, a weak
   one does not. Nothing here loads the class again, so later promotions keep answering null. */
BOOL fake_jvm_unload_class(void) {
  if (InterlockedCompareExchange(&global_refs, 0, 0) > 0 ||
      InterlockedCompareExchange(&promoted_refs, 0, 0) > 0) {
    record("Unload:held");
    return FALSE;
  }
  class_unloaded = TRUE;
  record("Unload");
  return TRUE;
}
