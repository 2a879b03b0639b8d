#ifndef LUMORA_WATCH_PROBE_H
#define LUMORA_WATCH_PROBE_H

#include <windows.h>

/* Observes the library's own calls of RegNotifyChangeKeyValue, RegGetValueA, CreateThread and
   WaitForMultipleObjects through its import table, so tests can wait for the watcher to settle
   instead of sleeping. Call it on the thread that plays the Java side: reads on other threads are
   the watcher's. */
BOOL watch_probe_install(HMODULE library);

/* Times the newest watcher started waiting: all it has seen so far is handled, and it is armed. */
LONG watch_probe_waits(void);
/* Waits until the watcher started waiting at least target times. */
BOOL watch_probe_wait_waits(LONG target, DWORD timeout_ms);
LONG watch_probe_threads_created(void);
/* Requests that failed, or that asked for anything but a non-recursive, asynchronous
   last-set notification on an event. */
LONG watch_probe_bad_requests(void);

/* Once, right after the watcher's next read of the setting has returned, writes the DWORD value
   name = value: a change that lands between the read and whatever follows it. */
void watch_probe_write_after_read(const char* name, DWORD value);

#endif
