#include "watch_probe.h"

#include "iat_hook.h"
#include "theme_registry.h"

typedef LSTATUS(WINAPI* NotifyFn)(HKEY, BOOL, DWORD, HANDLE, BOOL);
typedef LSTATUS(WINAPI* GetValueFn)(HKEY, LPCSTR, LPCSTR, DWORD, LPDWORD, PVOID, LPDWORD);
typedef HANDLE(WINAPI* CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                       LPVOID, DWORD, LPDWORD);
typedef DWORD(WINAPI* WaitManyFn)(DWORD, const HANDLE*, BOOL, DWORD);

static NotifyFn real_notify;
static GetValueFn real_get_value;
static CreateThreadFn real_create_thread;
static WaitManyFn real_wait_many;
static DWORD java_thread;
static volatile LONG newest_watcher;
static volatile LONG waits;
static volatile LONG threads_created;
static volatile LONG bad_requests;
static const char* volatile inject_name;
static volatile DWORD inject_value;

static LSTATUS WINAPI probe_notify(HKEY key, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  LSTATUS rc = real_notify(key, subtree, filter, event, async);
  if (rc != ERROR_SUCCESS || subtree || filter != REG_NOTIFY_CHANGE_LAST_SET || event == NULL ||
      !async) {
    InterlockedIncrement(&bad_requests);
  }
  return rc;
}

static LSTATUS WINAPI probe_get_value(HKEY key, LPCSTR path, LPCSTR value, DWORD flags,
                                      LPDWORD type, PVOID data, LPDWORD size) {
  LSTATUS rc = real_get_value(key, path, value, flags, type, data, size);
  if (GetCurrentThreadId() != java_thread) {
    const char* name = (const char*)InterlockedExchangePointer((PVOID volatile*)&inject_name, NULL);
    if (name != NULL) theme_set_dword(name, inject_value);
  }
  return rc;
}

static HANDLE WINAPI probe_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                         LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                         LPDWORD id) {
  InterlockedIncrement(&threads_created);
  DWORD own_id = 0;
  HANDLE thread = real_create_thread(security, stack, start, param, flags, id ? id : &own_id);
  if (thread != NULL) InterlockedExchange(&newest_watcher, (LONG)(id ? *id : own_id));
  return thread;
}

static DWORD WINAPI probe_wait_many(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  /* Counted before waiting: a change made from now on wakes the wait. A watcher that is being
     replaced may still pass by here on its way out. */
  if (GetCurrentThreadId() == (DWORD)InterlockedCompareExchange(&newest_watcher, 0, 0)) {
    InterlockedIncrement(&waits);
  }
  return real_wait_many(count, handles, all, ms);
}

BOOL watch_probe_install(HMODULE library) {
  java_thread = GetCurrentThreadId();
  real_notify =
      (NotifyFn)iat_hook(library, "ADVAPI32.dll", "RegNotifyChangeKeyValue", (void*)probe_notify);
  real_get_value =
      (GetValueFn)iat_hook(library, "ADVAPI32.dll", "RegGetValueA", (void*)probe_get_value);
  real_create_thread =
      (CreateThreadFn)iat_hook(library, "KERNEL32.dll", "CreateThread", (void*)probe_create_thread);
  real_wait_many = (WaitManyFn)iat_hook(library, "KERNEL32.dll", "WaitForMultipleObjects",
                                        (void*)probe_wait_many);
  return real_notify != NULL && real_get_value != NULL && real_create_thread != NULL &&
         real_wait_many != NULL;
}

LONG watch_probe_waits(void) {
  return InterlockedCompareExchange(&waits, 0, 0);
}

BOOL watch_probe_wait_waits(LONG target, DWORD timeout_ms) {
  DWORD start = GetTickCount();
  while (watch_probe_waits() < target) {
    if (GetTickCount() - start > timeout_ms) return FALSE;
    Sleep(2);
  }
  return TRUE;
}

LONG watch_probe_threads_created(void) {
  return InterlockedCompareExchange(&threads_created, 0, 0);
}

LONG watch_probe_bad_requests(void) {
  return InterlockedCompareExchange(&bad_requests, 0, 0);
}

void watch_probe_write_after_read(const char* name, DWORD value) {
  inject_value = value;
  InterlockedExchangePointer((PVOID volatile*)&inject_name, (PVOID)name);
}
