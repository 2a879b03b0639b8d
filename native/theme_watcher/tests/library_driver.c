/*
 * Loads the library under test, looks up its JNI entry points and wraps them in steps for the test
 * groups. driver_load has to succeed first, because the other steps call through the pointers it
 * fills in and rely on the probe it installs.
 */
#include "library_driver.h"

#include <stdio.h>

#include "fake_jvm.h"
#include "theme_registry.h"
#include "watch_probe.h"

HMODULE library;
OnLoadFn on_load;
OnUnloadFn on_unload;
IsDarkFn is_dark;
ObserveFn start_observing;
ObserveFn stop_observing;
static char log_buf[4096];

BOOL driver_load(void) {
  fake_jvm_init();
  library = LoadLibraryA("lumora_windows_theme.dll");
  if (library == NULL) {
    printf("cannot load lumora_windows_theme.dll (error %lu)\n", GetLastError());
    return FALSE;
  }
  on_load = (OnLoadFn)(void*)GetProcAddress(library, "JNI_OnLoad");
  on_unload = (OnUnloadFn)(void*)GetProcAddress(library, "JNI_OnUnload");
  is_dark = (IsDarkFn)(void*)GetProcAddress(
      library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeIsDark");
  start_observing = (ObserveFn)(void*)GetProcAddress(
      library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStartObserving");
  stop_observing = (ObserveFn)(void*)GetProcAddress(
      library, "Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStopObserving");
  if (!on_load || !is_dark || !start_observing || !stop_observing ||
      !watch_probe_install(library)) {
    printf("library lacks an export or an expected import\n");
    return FALSE;
  }
  return TRUE;
}

/* The text sits in one static buffer, so the next call overwrites what an earlier one returned. */
const char* take_log(void) {
  fake_jvm_take_log(log_buf, sizeof(log_buf));
  return log_buf;
}

void start(void) {
  start_observing(fake_jvm_env(), NULL);
}

static DWORD WINAPI stop_thread(LPVOID unused) {
  (void)unused;
  fake_jvm_enter_java_thread();
  stop_observing(fake_jvm_env(), NULL);
  fake_jvm_leave_java_thread();
  return 0;
}

HANDLE begin_stop(void) {
  return CreateThread(NULL, 0, stop_thread, NULL, 0, NULL);
}

BOOL stop_within(DWORD ms) {
  HANDLE stopper = begin_stop();
  /* On a timeout the stopping thread keeps running; closing its handle does not end it. */
  BOOL done = stopper != NULL && WaitForSingleObject(stopper, ms) == WAIT_OBJECT_0;
  if (stopper != NULL) CloseHandle(stopper);
  return done;
}

BOOL change_and_settle(const char* name, DWORD value) {
  /* Read before the write, since the watcher may wake and wait again before the write returns.
     With 3 waits counted so far, the step succeeds once the count reaches 4. */
  LONG waits = watch_probe_waits();
  return theme_set_dword(name, value) && watch_probe_wait_waits(waits + 1, LIMIT_MS);
}

HANDLE open_watcher(void) {
  return OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, fake_jvm_last_call_thread());
}

BOOL ended_with(HANDLE thread, DWORD code) {
  DWORD exit_code = 99;
  /* The wait comes first because a thread that still runs reports STILL_ACTIVE as its exit code. */
  return thread != NULL && WaitForSingleObject(thread, LIMIT_MS) == WAIT_OBJECT_0 &&
         GetExitCodeThread(thread, &exit_code) && exit_code == code;
}
