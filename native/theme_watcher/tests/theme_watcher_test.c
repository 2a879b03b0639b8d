/* Drives lumora_windows_theme.dll the way the client's VM would. One group per process, so every
   group starts from a freshly loaded library: theme_watcher_test.exe GROUP (or "hold FILE", which
   only waits). */
#include <jni.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "fake_jvm.h"
#include "test_check.h"
#include "theme_registry.h"
#include "watch_probe.h"

#define APPS "AppsUseLightTheme"
#define SYSTEM "SystemUsesLightTheme"
#define LIMIT_MS 5000

/* What one delivered change costs on a watcher thread the VM has not seen before. */
#define DELIVERED(value)                                                       \
  "GetEnv:detached AttachDaemon FindClass:ok GetStaticMethodID:ok Call:" value \
  " ExceptionCheck:0 Detach"

typedef jint(JNICALL* OnLoadFn)(JavaVM*, void*);
typedef jboolean(JNICALL* IsDarkFn)(JNIEnv*, jclass);
typedef void(JNICALL* ObserveFn)(JNIEnv*, jclass);

static OnLoadFn on_load;
static IsDarkFn is_dark;
static ObserveFn start_observing;
static ObserveFn stop_observing;
static char log_buf[4096];

static const char* take_log(void) {
  fake_jvm_take_log(log_buf, sizeof(log_buf));
  return log_buf;
}

static void start(void) {
  start_observing(fake_jvm_env(), NULL);
}

static DWORD WINAPI stop_thread(LPVOID unused) {
  (void)unused;
  stop_observing(fake_jvm_env(), NULL);
  return 0;
}

/* Stop runs on its own thread so that a hang fails the check instead of the whole run. */
static HANDLE begin_stop(void) {
  return CreateThread(NULL, 0, stop_thread, NULL, 0, NULL);
}

static BOOL stop_within(DWORD ms) {
  HANDLE stopper = begin_stop();
  BOOL done = stopper != NULL && WaitForSingleObject(stopper, ms) == WAIT_OBJECT_0;
  if (stopper != NULL) CloseHandle(stopper);
  return done;
}

/* Writes a value and waits until the watcher has handled the change (delivering it or not) and
   asked to be told of the next one. */
static BOOL change_and_settle(const char* name, DWORD value) {
  LONG arms = watch_probe_arms();
  return theme_set_dword(name, value) && watch_probe_wait_arms(arms + 1, LIMIT_MS);
}

static void group_is_dark(void) {
  enum { DWORD_VALUE, STRING_VALUE, NO_VALUE, NO_KEY };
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
  CHECK(watch_probe_wait_arms(1, LIMIT_MS));
  CHECK_STR(take_log(), ""); /* the first reading is not reported */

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
}

static void group_no_vm(void) {
  CHECK(theme_set_dword(APPS, 1) && theme_set_dword(SYSTEM, 1));
  start();
  CHECK(watch_probe_wait_arms(1, LIMIT_MS));
  CHECK(change_and_settle(APPS, 0)); /* light -> dark with no VM kept */

  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  /* The next wake must not deliver the change that was missed. */
  CHECK(change_and_settle(SYSTEM, 0));
  CHECK_STR(take_log(), "");
  CHECK(change_and_settle(APPS, 1));
  CHECK_STR(take_log(), DELIVERED("false"));
  CHECK(stop_within(LIMIT_MS));
}

static void group_find_class_fails(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(theme_set_dword(APPS, 1));
  start();
  CHECK(watch_probe_wait_arms(1, LIMIT_MS));

  fake_jvm_fail_find_class(TRUE);
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(),
            "GetEnv:detached AttachDaemon FindClass:fail ExceptionCheck:1 ExceptionClear Detach");
  CHECK(!fake_jvm_exception_pending());
  CHECK(fake_jvm_attached_threads() == 0);

  fake_jvm_fail_find_class(FALSE);
  CHECK(change_and_settle(APPS, 1));
  CHECK_STR(take_log(), DELIVERED("false"));
  CHECK(stop_within(LIMIT_MS));
}

static void group_stop(void) {
  CHECK(on_load(fake_jvm_vm(), NULL) == JNI_VERSION_1_8);
  CHECK(stop_within(LIMIT_MS)); /* without a start */
  CHECK(watch_probe_threads_created() == 0);
  CHECK_STR(take_log(), "");

  CHECK(theme_set_dword(APPS, 0));
  start();
  CHECK(watch_probe_wait_arms(1, LIMIT_MS));
  CHECK_STR(take_log(), ""); /* starting dark reports nothing either */

  /* Hold the watcher inside onThemeChanged and stop meanwhile. */
  HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
  fake_jvm_block_calls(release);
  CHECK(theme_set_dword(APPS, 1));
  DWORD begin = GetTickCount();
  while (fake_jvm_calls() == 0 && GetTickCount() - begin < LIMIT_MS) Sleep(2);
  CHECK(fake_jvm_calls() == 1);
  HANDLE watcher =
      OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, fake_jvm_last_call_thread());
  CHECK(watcher != NULL);
  HANDLE stopper = begin_stop();
  CHECK(WaitForSingleObject(stopper, 300) == WAIT_TIMEOUT);
  SetEvent(release);
  CHECK(WaitForSingleObject(stopper, LIMIT_MS) == WAIT_OBJECT_0);
  CHECK(WaitForSingleObject(watcher, 0) == WAIT_OBJECT_0);
  DWORD exit_code = 99;
  CHECK(GetExitCodeThread(watcher, &exit_code) && exit_code == 0);
  CHECK_STR(take_log(), DELIVERED("false"));
  fake_jvm_block_calls(NULL);
  CloseHandle(watcher);
  CloseHandle(stopper);
  CloseHandle(release);

  /* A start right after the stop works. */
  LONG arms = watch_probe_arms();
  start();
  CHECK(watch_probe_threads_created() == 2);
  CHECK(watch_probe_wait_arms(arms + 1, LIMIT_MS));
  CHECK(change_and_settle(APPS, 0));
  CHECK_STR(take_log(), DELIVERED("true"));
  CHECK(stop_within(LIMIT_MS));
}

static const struct {
  const char* name;
  void (*run)(void);
} groups[] = {
    {"is_dark", group_is_dark}, {"callbacks", group_callbacks},
    {"no_vm", group_no_vm},     {"find_class_fails", group_find_class_fails},
    {"stop", group_stop},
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
    fake_jvm_init();
    HMODULE library = LoadLibraryA("lumora_windows_theme.dll");
    if (library == NULL) {
      printf("cannot load lumora_windows_theme.dll (error %lu)\n", GetLastError());
      return 1;
    }
    on_load = (OnLoadFn)(void*)GetProcAddress(library, "JNI_OnLoad");
    is_dark = (IsDarkFn)(void*)GetProcAddress(
        library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeIsDark");
    start_observing = (ObserveFn)(void*)GetProcAddress(
        library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStartObserving");
    stop_observing = (ObserveFn)(void*)GetProcAddress(
        library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStopObserving");
    if (!on_load || !is_dark || !start_observing || !stop_observing ||
        !watch_probe_install(library)) {
      printf("library lacks an export or an expected import\n");
      return 1;
    }
    groups[i].run();
    return check_finish(groups[i].name);
  }
  printf(
      "usage: theme_watcher_test.exe GROUP (is_dark, callbacks, no_vm, find_class_fails, stop)\n");
  return 2;
}
