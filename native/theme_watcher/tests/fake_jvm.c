#include "fake_jvm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define BRIDGE_CLASS "lumora/darkmodedetector/windows/NativeWindowsBridge"
#define MAX_ATTACHED 8

static struct JNIInvokeInterface_ invoke_table;
static struct JNINativeInterface_ env_table;
static JavaVM vm_object = &invoke_table;
static JNIEnv env_object = &env_table;
static int bridge_class;
static int on_changed_method;

static CRITICAL_SECTION lock;
static char log_text[4096];
static DWORD attached[MAX_ATTACHED];
static int attached_count;
static volatile BOOL fail_find_class;
static volatile BOOL exception_pending;
static HANDLE block_event;
static LONG calls;
static DWORD last_call_thread;

static void record(const char* token) {
  EnterCriticalSection(&lock);
  size_t used = strlen(log_text);
  snprintf(log_text + used, sizeof(log_text) - used, "%s%s", used ? " " : "", token);
  LeaveCriticalSection(&lock);
}

static int attached_index(DWORD thread) {
  for (int i = 0; i < attached_count; ++i) {
    if (attached[i] == thread) return i;
  }
  return -1;
}

static BOOL current_attached(void) {
  EnterCriticalSection(&lock);
  BOOL yes = attached_index(GetCurrentThreadId()) >= 0;
  LeaveCriticalSection(&lock);
  return yes;
}

/* Env tokens carry a marker when the calling thread may not use an env at all. */
static void record_env(const char* token) {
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
    *penv = NULL;
    record("GetEnv:detached");
    return JNI_EDETACHED;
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
  EnterCriticalSection(&lock);
  if (attached_index(GetCurrentThreadId()) < 0 && attached_count < MAX_ATTACHED) {
    attached[attached_count++] = GetCurrentThreadId();
  }
  LeaveCriticalSection(&lock);
  *penv = &env_object;
  record("AttachDaemon");
  return JNI_OK;
}

static jint JNICALL detach(JavaVM* vm) {
  EnterCriticalSection(&lock);
  int i = attached_index(GetCurrentThreadId());
  if (i >= 0) attached[i] = attached[--attached_count];
  LeaveCriticalSection(&lock);
  record(vm == &vm_object && i >= 0 ? "Detach" : "Detach:not-attached");
  return i >= 0 ? JNI_OK : JNI_EDETACHED;
}

static jclass JNICALL find_class(JNIEnv* env, const char* name) {
  if (env != &env_object || fail_find_class || strcmp(name, BRIDGE_CLASS) != 0) {
    exception_pending = TRUE; /* NoClassDefFoundError */
    record_env("FindClass:fail");
    return NULL;
  }
  record_env("FindClass:ok");
  return (jclass)&bridge_class;
}

static jmethodID JNICALL get_static_method(JNIEnv* env, jclass cls, const char* name,
                                           const char* sig) {
  if (env != &env_object || cls != (jclass)&bridge_class || strcmp(name, "onThemeChanged") != 0 ||
      strcmp(sig, "(Z)V") != 0) {
    exception_pending = TRUE; /* NoSuchMethodError */
    record_env("GetStaticMethodID:fail");
    return NULL;
  }
  record_env("GetStaticMethodID:ok");
  return (jmethodID)&on_changed_method;
}

static void JNICALL call_static_void(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  int value = va_arg(args, int); /* a jboolean arrives promoted */
  va_end(args);
  char token[48];
  if (env != &env_object || cls != (jclass)&bridge_class ||
      method != (jmethodID)&on_changed_method) {
    snprintf(token, sizeof(token), "Call:bad-target");
  } else {
    snprintf(token, sizeof(token), "Call:%s",
             value == JNI_TRUE    ? "true"
             : value == JNI_FALSE ? "false"
                                  : "not-a-boolean");
  }
  record_env(token);
  EnterCriticalSection(&lock);
  last_call_thread = GetCurrentThreadId();
  HANDLE release = block_event;
  LeaveCriticalSection(&lock);
  InterlockedIncrement(&calls);
  if (release != NULL) WaitForSingleObject(release, INFINITE);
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
  env_table.CallStaticVoidMethod = call_static_void;
  env_table.ExceptionCheck = exception_check;
  env_table.ExceptionClear = exception_clear;
}

JavaVM* fake_jvm_vm(void) {
  return &vm_object;
}
JNIEnv* fake_jvm_env(void) {
  return &env_object;
}

void fake_jvm_take_log(char* out, size_t size) {
  EnterCriticalSection(&lock);
  snprintf(out, size, "%s", log_text);
  log_text[0] = '\0';
  LeaveCriticalSection(&lock);
}

void fake_jvm_fail_find_class(BOOL on) {
  fail_find_class = on;
}

void fake_jvm_block_calls(HANDLE release) {
  EnterCriticalSection(&lock);
  block_event = release;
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
  int count = attached_count;
  LeaveCriticalSection(&lock);
  return count;
}
