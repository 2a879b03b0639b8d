#include <windows.h>

#include "java_bridge.h"
#include "theme_key.h"
#include "theme_setting.h"
#include "watch_session.h"

static BOOL stop_requested(const WatchSession* session) {
  return WaitForSingleObject(session->stop_event, 0) != WAIT_TIMEOUT;
}

DWORD watch_theme(WatchSession* session) {
  HKEY key;
  ThemeKeyOpening opened = theme_key_open(session->stop_event, &key);
  if (opened == THEME_KEY_FAILED) return 1;
  if (opened == THEME_KEY_STOPPED) return 0;
  HANDLE changed = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (changed == NULL) {
    RegCloseKey(key);
    return 1;
  }

  /* A key that was missing read as light until it appeared, so its first reading is news. */
  BOOL known = opened == THEME_KEY_APPEARED;
  BOOL last_dark = FALSE;
  HANDLE waits[2] = {changed, session->stop_event};
  while (!stop_requested(session)) {
    /* Armed before reading, so a change landing after the read still wakes us. */
    if (RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) !=
        ERROR_SUCCESS) {
      break;
    }
    BOOL dark = read_is_dark();
    /* The first reading is not reported; other values of the key wake us too. */
    BOOL report = known && dark != last_dark;
    /* Taken before delivery: a change Java cannot get is dropped, not replayed later. */
    known = TRUE;
    last_dark = dark;
    /* The client's classes are gone: nobody is left to tell, so watching ends. */
    if (report && !java_bridge_notify(&session->java, dark)) break;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
  }

  CloseHandle(changed);
  RegCloseKey(key);
  return 0;
}
