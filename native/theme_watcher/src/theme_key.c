#include "theme_key.h"

#include "theme_setting.h"

/* The theme key's ancestors, nearest first; the empty path is the hive itself. Literals rather
   than a trimmed copy of the path: there is no C run-time to copy with. */
static const char* const ancestors[] = {
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes",
    "Software\\Microsoft\\Windows\\CurrentVersion",
    "Software\\Microsoft\\Windows",
    "Software\\Microsoft",
    "Software",
    "",
};

static LSTATUS open_theme_key(HKEY* key) {
  return RegOpenKeyExA(HKEY_CURRENT_USER, THEME_KEY_PATH, 0, KEY_READ, key);
}

static LSTATUS open_nearest_ancestor(HKEY* ancestor) {
  LSTATUS rc = ERROR_FILE_NOT_FOUND;
  for (size_t i = 0; rc == ERROR_FILE_NOT_FOUND && i < sizeof(ancestors) / sizeof(ancestors[0]);
       ++i) {
    rc = RegOpenKeyExA(HKEY_CURRENT_USER, ancestors[i], 0, KEY_NOTIFY, ancestor);
  }
  return rc;
}

/* One look for the key, armed on its nearest ancestor first. Answers FALSE with *outcome set
   once there is one; TRUE when the ancestor changed and the key is worth looking for again. */
static BOOL still_missing(HANDLE added, HANDLE stop_event, HKEY* key, ThemeKeyOpening* outcome) {
  *outcome = THEME_KEY_FAILED;
  HKEY ancestor;
  if (open_nearest_ancestor(&ancestor) != ERROR_SUCCESS) return FALSE;
  BOOL again = FALSE;
  /* Armed before looking, so a key created in between still wakes us. Only subkeys added or
     removed right below count: writes elsewhere under the ancestor are none of ours. */
  if (RegNotifyChangeKeyValue(ancestor, FALSE, REG_NOTIFY_CHANGE_NAME, added, TRUE) ==
      ERROR_SUCCESS) {
    LSTATUS rc = open_theme_key(key);
    if (rc == ERROR_SUCCESS) {
      *outcome = THEME_KEY_APPEARED;
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      HANDLE waits[2] = {added, stop_event};
      again = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
      if (!again) *outcome = THEME_KEY_STOPPED;
    }
  }
  RegCloseKey(ancestor);
  return again;
}

ThemeKeyOpening theme_key_open(HANDLE stop_event, HKEY* key) {
  LSTATUS rc = open_theme_key(key);
  if (rc == ERROR_SUCCESS) return THEME_KEY_OPEN;
  if (rc != ERROR_FILE_NOT_FOUND) return THEME_KEY_FAILED;

  /* An event of its own: closing an ancestor may signal it, which must not wake the watch of
     the key itself later. */
  HANDLE added = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (added == NULL) return THEME_KEY_FAILED;
  ThemeKeyOpening outcome;
  while (still_missing(added, stop_event, key, &outcome)) {
  }
  CloseHandle(added);
  return outcome;
}
