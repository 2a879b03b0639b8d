#ifndef LUMORA_THEME_KEY_H
#define LUMORA_THEME_KEY_H

#include <windows.h>

typedef enum {
  THEME_KEY_OPEN,     /* it was there */
  THEME_KEY_APPEARED, /* it was missing, which reads as light, and has been created since */
  THEME_KEY_STOPPED,  /* the stop event (or a failed wait) came first */
  THEME_KEY_FAILED,   /* neither it nor a key to wait on could be opened or watched */
} ThemeKeyOpening;

/* Opens the theme key for reading and change notification. A profile whose theme was never
   changed has no such key yet: then waits, until stop_event is signalled, for the key to appear,
   watching its nearest existing ancestor for new subkeys. On THEME_KEY_OPEN and
   THEME_KEY_APPEARED the caller owns *key. */
ThemeKeyOpening theme_key_open(HANDLE stop_event, HKEY* key);

#endif
