#ifndef LUMORA_THEME_REGISTRY_H
#define LUMORA_THEME_REGISTRY_H

#include <windows.h>

#define THEMES_REGISTRY_PATH "Software\\Microsoft\\Windows\\CurrentVersion\\Themes"
#define THEME_REGISTRY_PATH THEMES_REGISTRY_PATH "\\Personalize"

/* Writes and removes values of the user's Personalize key, creating the key as needed. */
BOOL theme_set_dword(const char* name, DWORD value);
BOOL theme_set_string(const char* name, const char* value);
BOOL theme_set_binary(const char* name, const void* data, DWORD size);
BOOL theme_delete_value(const char* name);
/* Removes the Personalize key; the second also its parent, Themes, which must hold nothing
   else. */
BOOL theme_delete_key(void);
BOOL theme_delete_key_and_parent(void);
/* Creates or removes a subkey of Themes beside Personalize. */
BOOL theme_set_sibling(BOOL present);

#endif
