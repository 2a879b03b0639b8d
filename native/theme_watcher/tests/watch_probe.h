#ifndef LUMORA_WATCH_PROBE_H
#define LUMORA_WATCH_PROBE_H

#include <windows.h>

/* Observes the library's own calls of RegOpenKeyExA, RegNotifyChangeKeyValue, RegGetValueA,
   CreateEventA, CreateThread and WaitForMultipleObjects through its import table, so tests can
   wait for the watcher to settle instead of sleeping, and can make those calls fail. Call it on
   the thread that plays the Java side: the library's calls on other threads are the watcher's. */
BOOL watch_probe_install(HMODULE library);

/* Times the newest watcher started waiting: all it has seen so far is handled, and it is armed. */
LONG watch_probe_waits(void);
/* Waits until the watcher started waiting at least target times. */
BOOL watch_probe_wait_waits(LONG target, DWORD timeout_ms);
/* While held, a wait of the newest watcher that ends does not return to the library: changes
   made meanwhile all land before whatever the watcher does next. */
void watch_probe_hold_wakes(BOOL hold);
LONG watch_probe_threads_created(void);
/* The newest watcher thread (the probe's own handle; valid until the next one is created). */
HANDLE watch_probe_watcher(void);
/* Requests that failed, or that asked for anything but a non-recursive, asynchronous
   notification on an event: of a value's last set on the theme key, or of a subkey added or
   removed on one of its ancestors. */
LONG watch_probe_bad_requests(void);

/* Once, right after the watcher's next read of the setting has returned, writes the DWORD value
   name = value: a change that lands between the read and whatever follows it. */
void watch_probe_write_after_read(const char* name, DWORD value);
/* The same, right after the watcher's next attempt to open the theme key found it missing; the
   write creates the key. */
void watch_probe_write_after_missing(const char* name, DWORD value);

typedef enum {
  PROBE_FAIL_NOTHING,
  PROBE_FAIL_OPEN_KEY,      /* the watcher's RegOpenKeyExA: access denied */
  PROBE_FAIL_CREATE_EVENT,  /* the watcher's CreateEventA: out of memory */
  PROBE_FAIL_CREATE_THREAD, /* CreateThread, on any thread: out of memory */
} ProbeFailure;
/* Makes every call of one function fail from now until set to PROBE_FAIL_NOTHING. */
void watch_probe_fail(ProbeFailure failure);
/* The event the library created last on the Java thread: the stop event of the newest start. */
HANDLE watch_probe_stop_event(void);

#endif
