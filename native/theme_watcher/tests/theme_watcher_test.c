/* Drives lumora_windows_theme.dll the way the client's VM would. One group per process, so every
   group starts from a freshly loaded library: theme_watcher_test.exe GROUP (or "hold FILE", which
   only waits). */
#include <jni.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "failure_groups.h"
#include "fake_jvm.h"
#include "library_driver.h"
#include "test_check.h"
#include "theme_registry.h"
#include "watch_probe.h"

static void group_is_dark(void) {
  enum { DWORD_VALUE, STRING_VALUE, BINARY_VALUE, NO_VALUE, NO_KEY };
  static const struct {
    const char* name;
    int kind;
    DWORD number;
    const char* text;
    jboolean dark;
  } cases[] = {
      {"0 is dark", DWORD_VALUE, 0, NULL, JNI_TRUE},
      {"1 is light", DWORD_VALUE, 1, NULL, JNI_FALSE},
      {"2 is light", DWORD_VALUE, 2, NULL, JNI_FALSE},
      {"string \"0\" is light", STRING_VALUE, 0, "0", JNI_FALSE},
      /* Would read as a zero number if the type were not checked. */
      {"empty string is light", STRING_VALUE, 0, "", JNI_FALSE},
      /* Four bytes of zero: a read that took binary data of a DWORD's size would say dark. */
      {"binary 0 is light", BINARY_VALUE, 0, NULL, JNI_FALSE},
      {"missing value is light", NO_VALUE, 0, NULL, JNI_FALSE},
      {"missing key is light", NO_KEY, 0, NULL, JNI_FALSE},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    BOOL written = FALSE;
    switch (cases[i].kind) {
      case DWORD_VALUE:
        written = theme_set_dword(APPS, cases[i].number);
        break;
      case STRING_VALUE:
        written = theme_set_string(APPS, cases[i].text);
        break;
      case BINARY_VALUE:
        written = theme_set_binary(APPS, &cases[i].number, sizeof(cases[i].number));
        break;
      case NO_VALUE:
        written = theme_set_dword(SYSTEM, 0) && theme_delete_value(APPS);
        break;
      case NO_KEY:
        written = theme_delete_key();
        break;
    }
    printf("case: %s\n", cases[i].name);
    CHECK(written);
    CHECK(is_dark(fake_jvm_env(), NULL) == cases[i].dark);
  }
  CHECK_STR(take_log(), "");
}

static void group_callbacks(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1) && theme_set_dword(SYSTEM, 1));
  start();
  start();
  CHECK(watch_probe_threads_created() == 1);
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED); /* once; the first reading is not reported */

  /* The watcher thread itself could not resolve the class: the fake VM's system class loader
     does not know it. */
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(fake_jvm_last_call_thread() != GetCurrentThreadId());
  CHECK(fake_jvm_attached_threads() == 0);
  CHECK(change_and_settle(APPS, 1));
  CHECK_STR(take_log(), DELIVERED("false"));

  /* Wakes without a change of the answer. Each write changes the stored data, since Wine signals
     nothing when the same data is written again. */
  static const struct {
    const char* name;
    DWORD value;
  } quiet[] = {{SYSTEM, 0}, {SYSTEM, 1}, {APPS, 2}};
  for (size_t i = 0; i < sizeof(quiet) / sizeof(quiet[0]); ++i) {
    printf("quiet change: %s=%lu\n", quiet[i].name, quiet[i].value);
    CHECK(change_and_settle(quiet[i].name, quiet[i].value));
    CHECK_STR(take_log(), "");
  }

  /* Still watching after all that. */
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(watch_probe_threads_created() == 1);
  CHECK(watch_probe_bad_requests() == 0);
  CHECK(stop_within(LIMIT_MS));
  CHECK_STR(take_log(), "DeleteWeakGlobalRef");
  CHECK(fake_jvm_weak_refs() == 0);
}

static void group_no_vm(void) {
  CHECK(theme_set_dword(APPS, 1) && theme_set_dword(SYSTEM, 1));
  start();
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK(change_and_settle(APPS, 0)); /* light -> dark with no VM kept */
  CHECK_STR(take_log(), RESOLVED);

  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  /* The next wake must not deliver the change that was missed. */
  CHECK(change_and_settle(SYSTEM, 0));
  CHECK_STR(take_log(), "");
  CHECK(change_and_settle(APPS, 1));
  CHECK_STR(take_log(), DELIVERED("false"));
  CHECK(stop_within(LIMIT_MS));
}

static void group_resolve_fails(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));

  /* Not even the Java thread resolves the callback: no watcher, nothing left pending for Java. */
  static const struct {
    const char* name;
    void (*fail)(BOOL on);
    const char* log;
  } cases[] = {
      {"class not found", fake_jvm_fail_find_class,
       "FindClass:fail ExceptionCheck:1 ExceptionClear"},
      {"method not found", fake_jvm_fail_get_static_method,
       "FindClass:ok GetStaticMethodID:fail ExceptionCheck:1 ExceptionClear"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    printf("case: %s\n", cases[i].name);
    cases[i].fail(TRUE);
    start();
    cases[i].fail(FALSE);
    CHECK_STR(take_log(), cases[i].log);
    CHECK(!fake_jvm_exception_pending());
    CHECK(watch_probe_threads_created() == 0);
    CHECK(fake_jvm_weak_refs() == 0);
    CHECK(stop_within(LIMIT_MS)); /* nothing to stop */
    CHECK_STR(take_log(), "");
  }

  /* A later start is not blocked by the failed ones. */
  start();
  CHECK(watch_probe_threads_created() == 1);
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(stop_within(LIMIT_MS));
}

static void group_change_while_reading(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));

  /* Light is read at start, and dark is written right after that first reading. */
  watch_probe_write_after_read(APPS, 0);
  start();
  CHECK(watch_probe_wait_waits(2, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED " " DELIVERED("true"));

  /* Light wakes the watcher and is delivered; dark is written right after that reading. */
  LONG waits = watch_probe_waits();
  watch_probe_write_after_read(APPS, 0);
  CHECK(theme_set_dword(APPS, 1));
  CHECK(watch_probe_wait_waits(waits + 2, LIMIT_MS));
  CHECK_STR(take_log(), DELIVERED("false") " " DELIVERED("true"));
  CHECK(watch_probe_bad_requests() == 0);
  CHECK(stop_within(LIMIT_MS));
}

static void group_stop(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(stop_within(LIMIT_MS)); /* without a start */
  CHECK(watch_probe_threads_created() == 0);
  CHECK_STR(take_log(), "");

  CHECK(theme_set_dword(APPS, 0));
  start();
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED); /* starting dark reports nothing either */

  /* Hold the watcher inside onThemeChanged and stop meanwhile. */
  HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
  fake_jvm_block_calls(release);
  CHECK(theme_set_dword(APPS, 1));
  DWORD begin = GetTickCount();
  while (fake_jvm_calls() == 0 && GetTickCount() - begin < LIMIT_MS) Sleep(2);
  CHECK(fake_jvm_calls() == 1);
  HANDLE watcher = open_watcher();
  CHECK(watcher != NULL);
  HANDLE stopper = begin_stop();
  CHECK(WaitForSingleObject(stopper, 300) == WAIT_TIMEOUT);
  /* The class stays referenced while the call runs. */
  CHECK(fake_jvm_weak_refs() == 1);
  SetEvent(release);
  CHECK(WaitForSingleObject(stopper, LIMIT_MS) == WAIT_OBJECT_0);
  CHECK(WaitForSingleObject(watcher, 0) == WAIT_OBJECT_0);
  CHECK(ended_with(watcher, 0));
  CHECK_STR(take_log(), DELIVERED("false") " DeleteWeakGlobalRef");
  CHECK(fake_jvm_weak_refs() == 0);
  fake_jvm_block_calls(NULL);
  CloseHandle(watcher);
  CloseHandle(stopper);
  CloseHandle(release);

  /* A start right after the stop works. */
  LONG waits = watch_probe_waits();
  start();
  CHECK(watch_probe_threads_created() == 2);
  CHECK(watch_probe_wait_waits(waits + 1, LIMIT_MS));
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), RESOLVED " " DELIVERED("true"));
  CHECK(stop_within(LIMIT_MS));
}

static HANDLE callback_done;
/* The watcher that ran the callback, opened from inside it: by the time the test looks, that
   thread may have ended and its id be gone. */
static HANDLE callback_thread;

static void callback_returns(void) {
  callback_thread = open_watcher();
  SetEvent(callback_done);
}

static void stop_from_callback(void) {
  stop_observing(fake_jvm_env(), NULL);
  callback_returns();
}

static void restart_from_callback(void) {
  stop_observing(fake_jvm_env(), NULL);
  start();
  callback_returns();
}

static void group_stop_in_callback(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));
  callback_done = CreateEventA(NULL, FALSE, FALSE, NULL);
  start();
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);

  /* The client stops observing from onThemeChanged: the call must return and the watcher end. */
  fake_jvm_on_call(stop_from_callback);
  CHECK(theme_set_dword(APPS, 0));
  if (WaitForSingleObject(callback_done, LIMIT_MS) != WAIT_OBJECT_0) {
    CHECK(!"stop called from onThemeChanged returned");
    return; /* the watcher is stuck; nothing more to learn */
  }
  HANDLE watcher = callback_thread;
  CHECK(ended_with(watcher, 0));
  CHECK_STR(take_log(),
            "GetEnv:detached AttachDaemon NewLocalRef Call:true DeleteWeakGlobalRef "
            "ExceptionCheck:0 DeleteLocalRef Detach");
  CHECK(fake_jvm_weak_refs() == 0);
  CHECK(fake_jvm_attached_threads() == 0);
  CloseHandle(watcher);
  CHECK(stop_within(LIMIT_MS)); /* already stopped */
  CHECK_STR(take_log(), "");

  /* Observing again works; this time the callback stops and starts at once. */
  fake_jvm_on_call(restart_from_callback);
  LONG waits = watch_probe_waits();
  start();
  CHECK(watch_probe_threads_created() == 2);
  CHECK(watch_probe_wait_waits(waits + 1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);
  waits = watch_probe_waits();
  CHECK(theme_set_dword(APPS, 1));
  CHECK(WaitForSingleObject(callback_done, LIMIT_MS) == WAIT_OBJECT_0);
  fake_jvm_on_call(NULL);
  watcher = callback_thread;
  CHECK(ended_with(watcher, 0));
  CloseHandle(watcher);
  CHECK(watch_probe_threads_created() == 3);
  CHECK(watch_probe_wait_waits(waits + 1, LIMIT_MS)); /* the new watcher is waiting */
  CHECK_STR(take_log(),
            "GetEnv:detached AttachDaemon NewLocalRef Call:false DeleteWeakGlobalRef " RESOLVED
            " ExceptionCheck:0 DeleteLocalRef Detach");
  CHECK(fake_jvm_weak_refs() == 1);

  /* Exactly one watcher delivers from now on. */
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(stop_within(LIMIT_MS));
  CHECK(fake_jvm_weak_refs() == 0);
  CloseHandle(callback_done);
}

static void group_unload(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));
  start();
  CHECK(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);

  /* The loader drops the library while the watcher runs: the watcher's own reference keeps its
     code mapped. */
  FreeLibrary(library);
  if (GetModuleHandleA("lumora_windows_theme.dll") != library) {
    CHECK(!"the running watcher keeps the library loaded");
    return; /* any change now runs the watcher into unmapped code */
  }
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(LoadLibraryA("lumora_windows_theme.dll") == library);

  /* The VM's unload hook stops the watcher and lets go of the class. */
  CHECK(on_unload != NULL);
  if (on_unload == NULL) return;
  HANDLE watcher = open_watcher();
  on_unload(fake_jvm_vm(), NULL);
  CHECK(WaitForSingleObject(watcher, 0) == WAIT_OBJECT_0);
  CHECK(ended_with(watcher, 0));
  CloseHandle(watcher);
  CHECK_STR(take_log(), "GetEnv:ok DeleteWeakGlobalRef");
  CHECK(fake_jvm_weak_refs() == 0);

  /* With the watcher gone, only our own reference was left. */
  CHECK(GetModuleHandleA("lumora_windows_theme.dll") == library);
  FreeLibrary(library);
  CHECK(GetModuleHandleA("lumora_windows_theme.dll") == NULL);
}

/* The client's class loader becomes unreachable while observing. Only a weak reference to the
   class is held between changes, so the class can go (and with its loader the library, whose
   JNI_OnUnload then runs); the watcher finds it gone at the next change and stops watching. */
static void group_class_unloaded(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));
  start();
  REQUIRE(watch_probe_wait_waits(1, LIMIT_MS));
  CHECK_STR(take_log(), RESOLVED);
  CHECK(fake_jvm_global_refs() == 0);
  REQUIRE(fake_jvm_unload_class());
  CHECK_STR(take_log(), "Unload");

  HANDLE watcher = watch_probe_watcher();
  CHECK(theme_set_dword(APPS, 0));
  CHECK(ended_with(watcher, 0));
  CHECK_STR(take_log(), "GetEnv:detached AttachDaemon NewLocalRef:gone Detach");
  CHECK(fake_jvm_calls() == 0);
  CHECK(fake_jvm_attached_threads() == 0);

  REQUIRE(on_unload != NULL);
  on_unload(fake_jvm_vm(), NULL);
  CHECK_STR(take_log(), "GetEnv:ok DeleteWeakGlobalRef");
  CHECK(fake_jvm_weak_refs() == 0);
}

static const struct {
  const char* name;
  void (*run)(void);
} groups[] = {
    {"is_dark", group_is_dark},
    {"callbacks", group_callbacks},
    {"no_vm", group_no_vm},
    {"resolve_fails", group_resolve_fails},
    {"java_fails", group_java_fails},
    {"watcher_fails", group_watcher_fails},
    {"start_fails", group_start_fails},
    {"key_missing", group_key_missing},
    {"change_while_reading", group_change_while_reading},
    {"stop", group_stop},
    {"stop_in_callback", group_stop_in_callback},
    {"unload", group_unload},
    {"class_unloaded", group_class_unloaded},
};

/* A crash on any thread must fail the run; Wine would otherwise start its debugger and the exit
   code would say little. */
static LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  printf("crash: exception 0x%08lx at %p\n", info->ExceptionRecord->ExceptionCode,
         info->ExceptionRecord->ExceptionAddress);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  SetUnhandledExceptionFilter(on_crash);
  if (argc == 3 && strcmp(argv[1], "hold") == 0) {
    /* Keeps a Wine session alive between test processes; the file says it is up. See
       tools/wine_session.sh. */
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(ready);
    Sleep(10 * 60 * 1000);
    return 0;
  }
  for (size_t i = 0; argc == 2 && i < sizeof(groups) / sizeof(groups[0]); ++i) {
    if (strcmp(argv[1], groups[i].name) != 0) continue;
    if (!driver_load()) return 1;
    groups[i].run();
    return check_finish(groups[i].name);
  }
  printf("usage: theme_watcher_test.exe GROUP, one of:");
  for (size_t i = 0; i < sizeof(groups) / sizeof(groups[0]); ++i) printf(" %s", groups[i].name);
  printf("\n");
  return 2;
}
