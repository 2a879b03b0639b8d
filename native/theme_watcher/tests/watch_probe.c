/*
 * Puts wrappers in place of six functions a library imports. Each wrapper passes the call on to
 * the real function unless told to fail it, and on the way records handles, counts calls or makes
 * a registry write at a chosen moment. A call counts as the watcher's when it comes from another
 * thread than the one that ran watch_probe_install. Handles are shared under lock, while counters
 * and switches go through interlocked operations, since tests and watcher run at the same time.
 */
#include "watch_probe.h"

#include <string.h>

#include "iat_hook.h"
#include "theme_registry.h"

typedef LSTATUS(WINAPI* OpenKeyFn)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
typedef LSTATUS(WINAPI* NotifyFn)(HKEY, BOOL, DWORD, HANDLE, BOOL);
typedef LSTATUS(WINAPI* GetValueFn)(HKEY, LPCSTR, LPCSTR, DWORD, LPDWORD, PVOID, LPDWORD);
typedef HANDLE(WINAPI* CreateEventFn)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
typedef HANDLE(WINAPI* CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                       LPVOID, DWORD, LPDWORD);
typedef DWORD(WINAPI* WaitManyFn)(DWORD, const HANDLE*, BOOL, DWORD);

static OpenKeyFn real_open_key;
static NotifyFn real_notify;
static GetValueFn real_get_value;
static CreateEventFn real_create_event;
static CreateThreadFn real_create_thread;
static WaitManyFn real_wait_many;
static DWORD java_thread;
static CRITICAL_SECTION lock;
static HANDLE watcher;    /* under lock */
static HKEY theme_key;    /* under lock: the watcher's newest handle of the theme key */
static HKEY ancestor_key; /* under lock: of one of its ancestors */
static HANDLE stop_event; /* under lock */
static HANDLE wakes_open; /* manual-reset, signalled unless wakes are held */
static volatile LONG newest_watcher;
static volatile LONG waits;
static volatile LONG threads_created;
static volatile LONG bad_requests;
static volatile LONG failure;
/* A write to make on the watcher's thread right after one of its calls. */
typedef struct {
  const char* volatile name;
  volatile DWORD value;
} Injection;
static Injection after_read;
static Injection after_missing;

/* Swapping the name for NULL takes the armed write in one step, so it happens once even if two
   watcher threads pass here together. */
static void inject(Injection* injection) {
  const char* name =
      (const char*)InterlockedExchangePointer((PVOID volatile*)&injection->name, NULL);
  if (name != NULL) theme_set_dword(name, injection->value);
}

static void arm(Injection* injection, const char* name, DWORD value) {
  /* The value goes first, because a non-null name is what makes the write visible to inject; the
     other way round, the watcher could write a stale value. The name is kept as a pointer, so the
     string must live until the write has happened. */
  injection->value = value;
  InterlockedExchangePointer((PVOID volatile*)&injection->name, (PVOID)name);
}

static BOOL on_watcher(void) {
  return GetCurrentThreadId() != java_thread;
}

static BOOL failing(ProbeFailure which) {
  /* Exchanging 0 for 0 changes nothing and serves as an atomic read. */
  return InterlockedCompareExchange(&failure, 0, 0) == (LONG)which;
}

static LSTATUS WINAPI probe_open_key(HKEY root, LPCSTR path, DWORD options, REGSAM access,
                                     PHKEY key) {
  /* Refused before the real call, so the caller's key is left untouched. */
  if (on_watcher() && failing(PROBE_FAIL_OPEN_KEY)) return ERROR_ACCESS_DENIED;
  LSTATUS rc = real_open_key(root, path, options, access, key);
  /* Every successful open that does not match root, path and KEY_READ together is recorded as an
     ancestor, including one of the theme path with other access rights. */
  BOOL theme = root == HKEY_CURRENT_USER && path != NULL &&
               lstrcmpiA(path, THEME_REGISTRY_PATH) == 0 && access == KEY_READ;
  /* The write happens before rc is returned, so the library is still told that the key is missing
     although it exists by then. */
  if (theme && rc == ERROR_FILE_NOT_FOUND && on_watcher()) inject(&after_missing);
  if (rc != ERROR_SUCCESS) return rc;
  /* A handle value may come back for a key of the other kind once its holder closed it. */
  EnterCriticalSection(&lock);
  if (theme) {
    theme_key = *key;
    if (ancestor_key == *key) ancestor_key = NULL;
  } else {
    ancestor_key = *key;
    /* probe_notify compares with theme_key first, so an equal stale value left here would make it
       expect a last-set filter on an ancestor. */
    if (theme_key == *key) theme_key = NULL;
  }
  LeaveCriticalSection(&lock);
  return rc;
}

static LSTATUS WINAPI probe_notify(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  LSTATUS rc = real_notify(key, subtree, filter, event, async);
  EnterCriticalSection(&lock);
  /* A key that is neither of the two recorded handles gives 0, which counts as a bad request
     whatever its filter. */
  DWORD expected = key == theme_key      ? REG_NOTIFY_CHANGE_LAST_SET
                   : key == ancestor_key ? REG_NOTIFY_CHANGE_NAME
                                         : 0;
  LeaveCriticalSection(&lock);
  /* A call adds one at most, however many conditions it breaks: the theme key with
     REG_NOTIFY_CHANGE_NAME and a NULL event still counts once. The caller gets the real result
     either way. */
  if (rc != ERROR_SUCCESS || expected == 0 || subtree || filter != expected || event == NULL ||
      !async) {
    InterlockedIncrement(&bad_requests);
  }
  return rc;
}

static LSTATUS WINAPI probe_get_value(HKEY key, LPCSTR path, LPCSTR value, DWORD flags,
                                      LPDWORD type, PVOID data, LPDWORD size) {
  LSTATUS rc = real_get_value(key, path, value, flags, type, data, size);
  /* The real read has already filled data, so the library goes on with the old value. A failed
     read sets off the write too, as rc is not looked at. */
  if (on_watcher()) inject(&after_read);
  return rc;
}

static HANDLE WINAPI probe_create_event(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial,
                                        LPCSTR name) {
  if (on_watcher() && failing(PROBE_FAIL_CREATE_EVENT)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  HANDLE event = real_create_event(security, manual, initial, name);
  if (!on_watcher()) {
    EnterCriticalSection(&lock);
    /* This is the library's own handle, not a duplicate, so it is good only until the library
       closes it. A failed creation stores NULL. */
    stop_event = event;
    LeaveCriticalSection(&lock);
  }
  return event;
}

static HANDLE WINAPI probe_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                         LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                         LPDWORD id) {
  /* Counted before the failure check, so attempts that are made to fail are included. */
  InterlockedIncrement(&threads_created);
  if (failing(PROBE_FAIL_CREATE_THREAD)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  DWORD own_id = 0;
  /* The library may pass no id pointer; own_id then receives the id that probe_wait_many needs to
     recognise the newest watcher. */
  HANDLE thread = real_create_thread(security, stack, start, param, flags, id ? id : &own_id);
  if (thread == NULL) return NULL;
  InterlockedExchange(&newest_watcher, (LONG)(id ? *id : own_id));
  HANDLE copy = NULL;
  /* A duplicate stays usable for tests after the library has closed its own handle. If duplication
     fails, copy stays NULL and watcher becomes NULL with it. */
  DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  EnterCriticalSection(&lock);
  if (watcher != NULL) CloseHandle(watcher);
  watcher = copy;
  LeaveCriticalSection(&lock);
  return thread;
}

static DWORD WINAPI probe_wait_many(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  /* Counted before waiting: a change made from now on wakes the wait. A watcher that is being
     replaced may still pass by here on its way out. */
  BOOL newest = GetCurrentThreadId() == (DWORD)InterlockedCompareExchange(&newest_watcher, 0, 0);
  if (newest) InterlockedIncrement(&waits);
  DWORD rc = real_wait_many(count, handles, all, ms);
  /* Blocks after the real wait has ended, for whatever reason it ended, a stop or a timeout
     included. Since newest was settled before the wait, a thread that is replaced while waiting is
     still held here. */
  if (newest) WaitForSingleObject(wakes_open, INFINITE);
  return rc;
}

BOOL watch_probe_install(HMODULE library) {
  java_thread = GetCurrentThreadId();
  /* The lock and wakes_open must exist before the first hook goes in, because the wrappers use
     them. */
  InitializeCriticalSection(&lock);
  /* Manual reset lets one SetEvent release every later wait until the next hold; it starts
     signalled so that nothing blocks by default. */
  wakes_open = CreateEventA(NULL, TRUE, TRUE, NULL);
  real_open_key =
      (OpenKeyFn)iat_hook(library, "ADVAPI32.dll", "RegOpenKeyExA", (void*)probe_open_key);
  real_notify =
      (NotifyFn)iat_hook(library, "ADVAPI32.dll", "RegNotifyChangeKeyValue", (void*)probe_notify);
  real_get_value =
      (GetValueFn)iat_hook(library, "ADVAPI32.dll", "RegGetValueA", (void*)probe_get_value);
  real_create_event =
      (CreateEventFn)iat_hook(library, "KERNEL32.dll", "CreateEventA", (void*)probe_create_event);
  real_create_thread =
      (CreateThreadFn)iat_hook(library, "KERNEL32.dll", "CreateThread", (void*)probe_create_thread);
  real_wait_many = (WaitManyFn)iat_hook(library, "KERNEL32.dll", "WaitForMultipleObjects",
                                        (void*)probe_wait_many);
  /* One missing import is enough for FALSE, but hooks already placed are not taken out again. */
  return wakes_open != NULL && real_open_key != NULL && real_notify != NULL &&
         real_get_value != NULL && real_create_event != NULL && real_create_thread != NULL &&
         real_wait_many != NULL;
}

LONG watch_probe_waits(void) {
  return InterlockedCompareExchange(&waits, 0, 0);
}

/* The counter is never reset, not even for a new watcher, so a target is best formed from an
   earlier reading: after reading 3, pass 4 to wait for the next round. */
BOOL watch_probe_wait_waits(LONG target, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  while (watch_probe_waits() < target) {
    /* Unsigned subtraction survives the wrap of GetTickCount: from 0xFFFFFFF0 to 0x10 gives 0x20,
       or 32 ms. */
    if (GetTickCount() - start > timeout_ms) return FALSE;
    Sleep(2);
  }
  return TRUE;
}

void watch_probe_hold_wakes(BOOL hold) {
  if (hold) {
    ResetEvent(wakes_open);
  } else {
    SetEvent(wakes_open);
  }
}

LONG watch_probe_threads_created(void) {
  return InterlockedCompareExchange(&threads_created, 0, 0);
}

HANDLE watch_probe_watcher(void) {
  EnterCriticalSection(&lock);
  HANDLE thread = watcher;
  LeaveCriticalSection(&lock);
  return thread;
}

LONG watch_probe_bad_requests(void) {
  return InterlockedCompareExchange(&bad_requests, 0, 0);
}

void watch_probe_write_after_read(const char* name, DWORD value) {
  arm(&after_read, name, value);
}

void watch_probe_write_after_missing(const char* name, DWORD value) {
  arm(&after_missing, name, value);
}

void watch_probe_fail(ProbeFailure which) {
  /* There is a single slot, so choosing a second failure replaces the first. */
  InterlockedExchange(&failure, (LONG)which);
}

HANDLE watch_probe_stop_event(void) {
  EnterCriticalSection(&lock);
  HANDLE event = stop_event;
  LeaveCriticalSection(&lock);
  return event;
}
