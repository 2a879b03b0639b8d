/*
 * Queries the registry afresh on each call; only a DWORD that reads 0 means dark.
 */
#include "theme_setting.h"

BOOL read_is_dark(void) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  LSTATUS rc = RegGetValueA(HKEY_CURRENT_USER, THEME_KEY_PATH, THEME_VALUE_NAME, RRF_RT_REG_DWORD,
                            NULL, &light, &size);
  return rc == ERROR_SUCCESS && light == 0;
}
