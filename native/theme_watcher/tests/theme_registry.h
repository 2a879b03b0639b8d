#ifndef LUMORA_THEME_REGISTRY_H
#define LUMORA_THEME_REGISTRY_H

#include <windows.h>

/* Writes and removes values of the user's Personalize key, creating the key as needed. */
BOOL theme_set_dword(const char* name, DWORD value);
BOOL theme_set_string(const char* name, const char* value);
BOOL theme_delete_value(const char* name);
BOOL theme_delete_key(void);

#endif
