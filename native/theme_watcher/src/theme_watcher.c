#include "theme_watcher.h"

#include <windows.h>

#include "java_bridge.h"
#include "theme_setting.h"

/* Read by the watcher at the top of each pass; stop_event is what wakes it. */
static volatile LONG observing = 0;
static HANDLE stop_event = NULL;
static HANDLE watcher_thread = NULL;

static DWORD WINAPI theme_watch_thread(LPVOID unused) {
  (void)unused;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, THEME_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return 1;
  }
  HANDLE changed = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (changed == NULL) {
    RegCloseKey(key);
    return 1;
  }

  BOOL last_dark = read_is_dark();
  HANDLE waits[2] = {changed, stop_event};
  while (observing == 1) {
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) !=
        ERROR_SUCCESS) {
      break;
    }
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
    BOOL dark = read_is_dark();
    /* Other values of the key wake us too. */
    if (dark == last_dark) continue;
    /* Taken before delivery: a change Java cannot get is dropped, not replayed later. */
    last_dark = dark;
    java_bridge_notify(dark);
  }

  CloseHandle(changed);
  RegCloseKey(key);
  return 0;
}

void theme_watcher_start(void) {
  if (observing == 1) return;
  stop_event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (stop_event == NULL) return;
  observing = 1;
  watcher_thread = CreateThread(NULL, 0, theme_watch_thread, NULL, 0, NULL);
  if (watcher_thread == NULL) {
    CloseHandle(stop_event);
    stop_event = NULL;
    observing = 0;
  }
}

void theme_watcher_stop(void) {
  if (observing == 0) return;
  observing = 0;
  if (stop_event != NULL) SetEvent(stop_event);
  if (watcher_thread != NULL) {
    WaitForSingleObject(watcher_thread, INFINITE);
    CloseHandle(watcher_thread);
    watcher_thread = NULL;
  }
  if (stop_event != NULL) {
    CloseHandle(stop_event);
    stop_event = NULL;
  }
}
