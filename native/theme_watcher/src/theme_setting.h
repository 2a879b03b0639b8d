#ifndef LUMORA_THEME_SETTING_H
#define LUMORA_THEME_SETTING_H

#include <windows.h>

#define THEME_KEY_PATH "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"
#define THEME_VALUE_NAME "AppsUseLightTheme"

/* One read of the user's apps theme; a setting that cannot be read counts as light. */
BOOL read_is_dark(void);

#endif
