#ifndef LUMORA_WATCH_PROBE_H
#define LUMORA_WATCH_PROBE_H

#include <windows.h>

/* Observes the library's own calls of RegNotifyChangeKeyValue and CreateThread through its import
   table, so tests can wait for the watcher to be armed instead of sleeping. */
BOOL watch_probe_install(HMODULE library);

/* Notification requests that succeeded; each one means the watcher is about to wait. */
LONG watch_probe_arms(void);
/* Waits until at least target requests succeeded. */
BOOL watch_probe_wait_arms(LONG target, DWORD timeout_ms);
LONG watch_probe_threads_created(void);
/* Requests that failed, or that asked for anything but a non-recursive, asynchronous
   last-set notification on an event. */
LONG watch_probe_bad_requests(void);

#endif
