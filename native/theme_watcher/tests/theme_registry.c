/*
 * Sets up the registry state that the tests need below the current user's Themes key. Each write
 * opens or creates Personalize afresh through set_value, and a deletion also succeeds when its
 * target is already absent.
 */
#include "theme_registry.h"

#include <string.h>

static BOOL set_value(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, THEME_REGISTRY_PATH, 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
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
  /* The terminating null is part of the stored size: "0" takes 2 bytes and an empty string 1. */
  return set_value(name, REG_SZ, value, (DWORD)strlen(value) + 1);
}

BOOL theme_set_binary(const char* name, const void* data, DWORD size) {
  return set_value(name, REG_BINARY, data, size);
}

BOOL theme_delete_value(const char* name) {
  HKEY key;
  /* Creating instead of opening means that Personalize exists afterwards even if it was missing
     before. */
  if (RegCreateKeyExA(HKEY_CURRENT_USER, THEME_REGISTRY_PATH, 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                      NULL) != ERROR_SUCCESS) {
    return FALSE;
  }
  LSTATUS rc = RegDeleteValueA(key, name);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

static BOOL delete_key(const char* path) {
  LSTATUS rc = RegDeleteKeyA(HKEY_CURRENT_USER, path);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

BOOL theme_delete_key(void) {
  return delete_key(THEME_REGISTRY_PATH);
}

BOOL theme_delete_key_and_parent(void) {
  /* RegDeleteKeyA refuses a key that still has subkeys, so Personalize goes first. If a sibling is
     present, the second deletion fails and Personalize is gone all the same. */
  return delete_key(THEME_REGISTRY_PATH) && delete_key(THEMES_REGISTRY_PATH);
}

BOOL theme_set_sibling(BOOL present) {
  static const char sibling[] = THEMES_REGISTRY_PATH "\\Lumora test sibling";
  if (!present) return delete_key(sibling);
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, sibling, 0, NULL, 0, KEY_READ, NULL, &key, NULL) !=
      ERROR_SUCCESS) {
    return FALSE;
  }
  RegCloseKey(key);
  return TRUE;
}
