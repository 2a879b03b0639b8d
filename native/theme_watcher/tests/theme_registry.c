#include "theme_registry.h"

#include <string.h>

#define PERSONALIZE "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"

static BOOL set_value(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, PERSONALIZE, 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                      NULL) != ERROR_SUCCESS) {
    return FALSE;
  }
  LSTATUS rc = RegSetValueExA(key, name, 0, type, (const BYTE*)data, size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

BOOL theme_set_dword(const char* name, DWORD value) {
  return set_value(name, REG_DWORD, &value, sizeof(value));
}

BOOL theme_set_string(const char* name, const char* value) {
  return set_value(name, REG_SZ, value, (DWORD)strlen(value) + 1);
}

BOOL theme_delete_value(const char* name) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, PERSONALIZE, 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                      NULL) != ERROR_SUCCESS) {
    return FALSE;
  }
  LSTATUS rc = RegDeleteValueA(key, name);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

BOOL theme_delete_key(void) {
  LSTATUS rc = RegDeleteKeyA(HKEY_CURRENT_USER, PERSONALIZE);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}
